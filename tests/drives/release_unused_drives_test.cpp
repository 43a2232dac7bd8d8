// The start-up release: the configured drives stay on the product's driver.
#include "vornaserver/drives/release_unused_drives.h"

#include <gtest/gtest.h>

#include "tests/support/config_fixture.h"
#include "tests/support/nvme_controllers.h"
#include "vornaserver/platform/driver_binding.h"

namespace vorna {
namespace {

class ReleaseUnused : public test::ConfigTest {
 protected:
  std::string nqn_of(const char* id) { return test::nqn_of(machine(), id); }
  bool on_product(const char* id) { return test::on_product_driver(machine(), id); }
};

TEST_F(ReleaseUnused, ReadsTheConfiguredDrives) {
  // Both controllers start on the product driver, so the test can see which one the release takes
  // off it.
  for (const char* id : {"nvme0", "nvme1"}) ASSERT_EQ(bind_nvme(nqn_of(id)), 0);
  vornapi::VornaConfig message;
  message.set_config_ver(4);
  auto& drive = (*message.mutable_pd_map_v3())[5];
  drive.set_pd_id(5);
  // The configured drive is matched by its guid, set here to nvme1's NQN; both the map key and
  // pd_id are 5.
  drive.set_guid(nqn_of("nvme1"));
  drive.set_pd_type(vornapi::PDT_NVME_PCI);
  put_message(message);
  // Runs after the config is stored, so nvme0, which the config does not name, should leave the
  // driver.
  ReleaseUnusedDrives();
  EXPECT_FALSE(on_product("nvme0"));
  EXPECT_TRUE(on_product("nvme1"));
}

}  // namespace
}  // namespace vorna
