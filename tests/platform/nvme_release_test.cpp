// Binding by NQN and the start-up release, on the machine's NVMe controllers.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {
namespace {

// Helpers over the simulated machine. nqn_of and on_product look up one controller by id through
// the test support functions. commands counts the entries in the machine's process command log, so
// a test can tell whether a bind or unbind ran any command at all.
class NvmeByNqn : public test::SimMachineTest {
 protected:
  std::string nqn_of(const char* id) { return test::nqn_of(machine(), id); }
  bool on_product(const char* id) { return test::on_product_driver(machine(), id); }
  size_t commands() { return machine().processes().command_log().size(); }
};

// A first bind adds four commands. A second bind of the same NQN adds none and logs that it is
// already bound. The unbind adds four more, for eight in all, and leaves two device installs in
// the install log across the bind and the unbind.
TEST_F(NvmeByNqn, BindsUnbindsAndKnowsWhatIsBoundAlready) {
  const auto nqn = nqn_of("nvme0");
  test::LogCapture log;
  ASSERT_EQ(bind_nvme(nqn), 0);
  EXPECT_TRUE(on_product("nvme0"));
  EXPECT_EQ(commands(), 4u);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "bind " + nqn + " done"));

  // Already there: no command, no switch.
  ASSERT_EQ(bind_nvme(nqn), 0);
  EXPECT_EQ(commands(), 4u);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "nqn " + nqn + " binded to vorna"));

  ASSERT_EQ(unbind_nvme_by_nqn(nqn), 0);
  EXPECT_FALSE(on_product("nvme0"));
  EXPECT_EQ(commands(), 8u);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "unbind " + nqn + " done"));
  EXPECT_EQ(machine().device_tree().install_log().size(), 2u);
}

// Both an unknown NQN and an NQN whose controller is not on the product driver fail with -2 from
// the devpath lookup. Each failure is logged with its NQN, and no command runs.
TEST_F(NvmeByNqn, AnUnknownNqnIsNotFound) {
  test::LogCapture log;
  EXPECT_EQ(bind_nvme("nqn.nowhere"), -2);
  EXPECT_EQ(unbind_nvme_by_nqn(nqn_of("nvme1")), -2);  // on the inbox driver already
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get devpath of nqn nqn.nowhere"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get devpath of nqn " + nqn_of("nvme1")));
  EXPECT_EQ(commands(), 0u);
}

TEST_F(NvmeByNqn, AFailedSwitchIsReportedUnderItsName) {
  ASSERT_EQ(bind_nvme(nqn_of("nvme2")), 0);
  // From here on every install-device call in the device tree fails with access denied. The
  // unbind's switch therefore fails with -22, is logged under the name "PD7" given to unbind_nvme,
  // and nvme2 stays on the product driver.
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kInstallDevice, os::err::kAccessDenied);
  test::LogCapture log;
  const auto port = machine().storage().nvme_controller("nvme2")->config().port_path;
  EXPECT_EQ(unbind_nvme("PD7", port), -22);
  EXPECT_TRUE(log.contains(spdlog::level::err, "unbind PD7 failed"));
  EXPECT_TRUE(on_product("nvme2"));
}

// Exactly the devices on the product driver that no configured drive names
// go back, without any command; a configured one whose identity cannot be
// read this moment stays.
TEST_F(NvmeByNqn, TheStartUpReleaseHandsBackOnlyWhatIsKnownToBeUnused) {
  for (const char* id : {"nvme0", "nvme1", "nvme2"}) ASSERT_EQ(bind_nvme(nqn_of(id)), 0);
  const size_t before = commands();
  // Every query-property request to nvme2 fails with an I/O error from now on. Its NQN can no
  // longer be read, so the release has to keep it bound.
  machine().storage().faults("nvme2")->requests().fail(
      {os::storage::ioctl::kQueryProperty, sim::kAnyProperty}, os::err::kIoDevice, sim::kAlways);
  test::LogCapture log;
  // The nvme0 entry carries trailing spaces and still keeps nvme0 bound. "nqn.other" names no
  // controller here. nvme1 is the only device released, and the command count stays where it was.
  EXPECT_EQ(release_unused_drives({nqn_of("nvme0") + "  ", "nqn.other"}), 0);
  EXPECT_TRUE(on_product("nvme0"));
  EXPECT_FALSE(on_product("nvme1"));
  EXPECT_TRUE(on_product("nvme2"));
  EXPECT_EQ(commands(), before);
  EXPECT_TRUE(log.mentions("its NQN could not be read"));
}

}  // namespace
}  // namespace vorna
