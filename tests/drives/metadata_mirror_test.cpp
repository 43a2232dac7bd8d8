// The drive half of Save on the simulated machine: which drives get the
// configuration copy, that it is really on the drives' backing files after a
// restart, and that an oversized configuration touches no drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/test_drives.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/drives/meta_header.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using Area = std::vector<std::uint8_t>;

// Fixture that binds three simulated NVMe controllers to the product driver and opens the kernel
// interface; services_ holds that handle and is shared by every drive the helpers build.
class MetadataMirror : public test::ConfigTest {
 protected:
  void SetUp() override {
    test::ConfigTest::SetUp();
    start();
  }
  void TearDown() override {
    // Drops the kernel handle before the base fixture's own teardown runs.
    services_ = {};
    test::ConfigTest::TearDown();
  }
  // Brings the machine up with nvme0..nvme2 on the product's driver.
  void start() {
    // ASSERT inside a helper only returns from start(), so the test body goes on after a failed
    // bind with the fatal failure recorded.
    for (const char* id : {"nvme0", "nvme1", "nvme2"}) {
      ASSERT_EQ(bind_nvme(test::nqn_of(machine(), id)), 0);
    }
    // Opened after the binds; every DriverIoDrive made by nvme() reaches the driver through this
    // handle.
    services_.handle = open_kernel_interface();
    ASSERT_TRUE(services_.handle);
  }
  // Stands for a reboot: the handle is dropped, the machine reloaded through use_machine and bound
  // again, so later reads see only what reached the drives' backing files.
  void restart() {
    services_ = {};
    use_machine("");
    start();
  }
  // The drive is returned even when init() fails; the failure shows only as a test failure.
  std::shared_ptr<test::DriverIoDrive> nvme(std::int32_t pd_id, const char* id,
                                            std::uint32_t flags) {
    auto d = std::make_shared<test::DriverIoDrive>(
        services_,
        test::drive_entry(pd_id, test::nqn_of(machine(), id), vornapi::PDT_NVME_PCI, flags));
    EXPECT_EQ(d->init(), 0);
    return d;
  }
  // The guid is built from pd_id (PD3 gets "t10.m3") and the drive comes up as instance pd_id;
  // memory drives record each internal request, which the tests check stays empty.
  std::shared_ptr<test::MemoryDrive> memory(std::int32_t pd_id, vornapi::PhysicalDriveType type,
                                            std::uint32_t flags) {
    auto d = std::make_shared<test::MemoryDrive>(
        services_, test::drive_entry(pd_id, "t10.m" + std::to_string(pd_id), type, flags));
    d->bring_up(pd_id, 1 << 20);
    return d;
  }
  // One buffer holds 4096 bytes from kMetaHeader followed by config_length bytes from kMetaConfig,
  // so 16 config bytes give 4112; a failed read is flagged but the buffer is still returned.
  static Area area(VornaPhysicalDrive& d, std::size_t config_length) {
    Area bytes(4096 + config_length);
    EXPECT_EQ(d.internal_read(kMetaHeader, bytes.data(), 4096), 0);
    EXPECT_EQ(d.internal_read(kMetaConfig, bytes.data() + 4096, config_length), 0);
    return bytes;
  }
  // These uuid halves are the ones later passed to check_metadata, high half first.
  static void configure(VornaConfig& config) {
    config.message().set_config_ver(kConfigFormat);
    config.message().set_uuid_low(0x2000000000000011);
    config.message().set_uuid_high(0x2000000000000022);
  }
  DriveServices services_;
};

// Six drives, one per case: online, unconfigured, disabled, fake type, PDF_NO_METADATA and
// PDF_ERROR; only the first two are expected to carry the copy after a restart.
TEST_F(MetadataMirror, SaveWritesEveryUsableDriveWithAnArea) {
  PhysicalDriveMap drives;
  drives["a-online"] = nvme(0, "nvme0", vornapi::PDF_USED);
  drives["b-unconfigured"] = nvme(1, "nvme1", 0);
  auto offline = nvme(2, "nvme2", vornapi::PDF_USED | vornapi::PDF_DISABLED);
  drives["c-offline"] = offline;
  auto fake = memory(3, vornapi::PDT_FAKE, 0);
  auto legacy = memory(4, vornapi::PDT_SCSI, vornapi::PDF_USED | vornapi::PDF_NO_METADATA);
  auto failed = memory(5, vornapi::PDT_SCSI, vornapi::PDF_USED | vornapi::PDF_ERROR);
  drives["d-fake"] = fake;
  drives["e-legacy"] = legacy;
  drives["f-failed"] = failed;

  VornaConfig config;
  configure(config);
  // Save writes the file too; file_bytes() returns it, and the config area on each drive must
  // equal it byte for byte.
  ASSERT_EQ(config.Save(&drives), 0);
  const std::string file = file_bytes();
  const std::uint64_t epoch = config.message().config_epoch();
  // An empty request list means Save sent nothing to that drive.
  for (const auto* skipped : {fake.get(), legacy.get(), failed.get()}) {
    EXPECT_TRUE(skipped->requests.empty()) << "PD" << skipped->pd_id();
  }
  // The disabled drive is skipped, so its header and the first 16 config bytes must read back as
  // zeros.
  const Area untouched = area(*offline, 16);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](auto b) { return b == 0; }));
  // Every drive reference, the separate offline pointer included, goes before restart() replaces
  // the services they were built on.
  drives.clear();
  offline.reset();

  restart();
  // Both drives are made again with no flags, so whatever check_metadata accepts comes from the
  // persisted area alone.
  for (const auto& [pd_id, id] : {std::pair{0, "nvme0"}, std::pair{1, "nvme1"}}) {
    SCOPED_TRACE(id);
    auto d = nvme(pd_id, id, 0);
    const Area bytes = area(*d, file.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), std::string("VornaTech Magic\0", 16));
    EXPECT_EQ(std::string(bytes.begin() + 4096, bytes.end()), file);
    // The saved epoch is accepted, while epoch + 1 is refused with -EINVAL.
    EXPECT_EQ(d->check_metadata(epoch, 0x2000000000000022, 0x2000000000000011), 0);
    EXPECT_EQ(d->check_metadata(epoch + 1, 0x2000000000000022, 0x2000000000000011),
              -os::kEINVAL);
  }
}

// The first Save records each drive's area; the second, made too large, must fail and leave both
// areas and the memory drive untouched.
TEST_F(MetadataMirror, AnOversizedConfigurationTouchesNoDrive) {
  PhysicalDriveMap drives;
  drives["a"] = nvme(0, "nvme0", vornapi::PDF_USED);
  drives["b"] = nvme(1, "nvme1", vornapi::PDF_USED);
  auto watcher = memory(2, vornapi::PDT_SCSI, vornapi::PDF_USED);
  drives["c"] = watcher;
  VornaConfig config;
  configure(config);
  ASSERT_EQ(config.Save(&drives), 0);
  // Length of the first saved file, so the same span is compared before and after the failing
  // save.
  const std::size_t saved_length = file_bytes().size();
  const Area before_a = area(*drives["a"], saved_length);
  const Area before_b = area(*drives["b"], saved_length);
  // Forgets the first Save's requests so only the failing save could show up here.
  watcher->requests.clear();

  // A key of 0x200001 bytes pushes the serialised file past 0x200000 bytes; Save then returns
  // -EOVERFLOW, though the file is still written and the error is logged.
  config.SetSedKey("nqn.big", 0, std::string(0x200001, 'k'));
  test::LogCapture log;
  EXPECT_EQ(config.Save(&drives), -os::kEOVERFLOW);
  EXPECT_GT(file_bytes().size(), 0x200000u) << "the file is still written";
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to write config to metadata"));
  EXPECT_TRUE(watcher->requests.empty());
  EXPECT_EQ(area(*drives["a"], saved_length), before_a);
  EXPECT_EQ(area(*drives["b"], saved_length), before_b);
}

}  // namespace
}  // namespace vorna
