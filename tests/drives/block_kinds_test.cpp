// The fake drive and the kinds registered as block devices: SCSI disks, fabric
// namespaces and generic block devices.
#include <gtest/gtest.h>

#include "tests/drives/drive_machine_test.h"
#include "vornaserver/drives/block_device_drive.h"
#include "vornaserver/drives/drive_kinds.h"
#include "vornaserver/drives/fake_drive.h"
#include "vornaserver/drives/nvme_fabric_drive.h"
#include "vornaserver/drives/scsi_drive.h"

namespace vorna {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using namespace driver;

// Checks the fake drive and the drive kinds that sit on a block device against a simulated
// machine. The machine has one NVMe fabric controller with a namespace and three SCSI disks of 1
// GiB, 128 MiB and 64 MiB. Each test builds a drive either through create_physical_drive, which
// picks the class from the entry's pd_type, or directly, then checks its state, size, capabilities
// and log lines. SetUp calls register_drive_kinds after the base setup. The helpers read the
// simulated kernel driver's state to count the ids and block devices held, so the tests can show
// that destroying or hot-removing a drive gives them back.
constexpr const char* kBigPath = "\\\\?\\scsi#disk&ven_sim&prod_big#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
// The WWID is written in uppercase hex while the machine lists disk big's identifier in lowercase,
// and ScsiDiskByItsWwid shows it still finds that disk.
constexpr const char* kScsiWwid = "naa.6001E5A00000000000000000000000B1";
// EUI-64 guid of namespace 1 on controller fab, which FabricNamespaceFromTheInventory finds
// through the eui64 listed in lowercase.
constexpr const char* kNamespaceWwid = "eui.1E5A0000000000F1";

class BlockKindsTest : public test::DriveMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
nvme_controllers:
  - id: fab
    pci_address: '0000:3b:00.0'
    subnqn: 'nqn.2023-06.dev.vornasim:fab'
    namespaces: [{nsid: 1, size: 1GiB, dlfeat: 1, eui64: '1e5a0000000000f1'}]
scsi_disks:
  - id: big
    size: 1GiB
    path: '\\?\scsi#disk&ven_sim&prod_big#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'
    identifiers: [{type: naa, hex: '6001e5a00000000000000000000000b1'}]
  - id: edge
    size: 128MiB
    path: '\\?\scsi#disk&ven_sim&prod_edge#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'
  - id: small
    size: 64MiB
    path: '\\?\scsi#disk&ven_sim&prod_small#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'
)";
  }
  void SetUp() override {
    DriveMachineTest::SetUp();
    register_drive_kinds();
  }
  // Builds a generic block guid by putting kBlockGuidPrefix in front of a device path; a guid
  // shorter than that prefix yields an empty path.
  static std::string blk(const char* path) { return std::string(kBlockGuidPrefix) + path; }
  // A block drive with a zero time-out does not look for its device at all, so every generic block
  // entry gets 3000 ms unless a test overrides it.
  vornapi::PhysicalDriveConfig blk_config(const std::string& guid, std::int32_t pd_id = 5) {
    auto c = config(vornapi::PDT_GENERIC_BLK, guid, pd_id);
    c.set_timeout_ms(3000);
    return c;
  }
  // Counts the ids the simulated driver has handed out and not yet taken back; a fake drive holds
  // one for its lifetime.
  std::size_t state_ids() {
    return driver().with_state([](sim::DriverState& s) { return s.ids.in_use(); });
  }
  // Counts the block devices registered with the simulated driver, which rises on init or hot plug
  // and falls on hot removal or destruction.
  std::size_t block_devices() {
    return driver().with_state([](sim::DriverState& s) { return s.block_devices.size(); });
  }
};

TEST_F(BlockKindsTest, FakeDriveTakesAnIdAndTheSizeAsked) {
  const struct {
    std::uint64_t restricted, usable;
  } sizes[] = {{4, 0}, {1001, 1000}, {0, 0x80000000}, {0x80000000, 0x80000000}, {0x80000001, 0x80000000}};
  for (const auto& s : sizes) {
    auto c = config(vornapi::PDT_FAKE, "vorna.fake:x", 12);
    c.set_restricted_nr_sects(s.restricted);
    auto d = create_physical_drive(services, c);
    ASSERT_TRUE(std::dynamic_pointer_cast<FakeDrive>(d));
    EXPECT_EQ(d->usable_sectors(), s.usable) << s.restricted;
  }
  // Built directly so it is the only fake drive alive while its properties and logs are checked;
  // pd_id 12 becomes the vornadev:fake12 path and the PD12 log prefix.
  auto d = std::make_shared<FakeDrive>(services, config(vornapi::PDT_FAKE, "vorna.fake:x", 12));
  EXPECT_EQ(d->dev_path(), "vornadev:fake12");
  EXPECT_EQ(d->model(), "VORNA_Fake_PD");
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->nr_queues(), 65);
  EXPECT_EQ(d->queue_len(), 9);
  EXPECT_EQ(d->lba_shift(), 9);
  EXPECT_TRUE(log.contains(info, "PD12 created: guid vorna.fake:x state unconfigured good nrq 65 qlen 9"));
  EXPECT_EQ(d->dealloc(), 0);
  EXPECT_TRUE(log.contains(debug, "PD12 supports fake dealloc"));
  InternalIoRequest io{};
  // Every operation the fake drive does not carry returns -129, while dealloc and reset_device
  // succeed.
  EXPECT_EQ(d->internal_io(io), -129);
  EXPECT_EQ(d->set_vwc(false), -129);
  EXPECT_EQ(d->hot_plugged(), -129);
  EXPECT_EQ(d->hot_removed(), -129);
  EXPECT_EQ(d->reset_device(), 0);
  // Creating the drive took one id from the driver, and releasing the last reference gives it
  // back, which the destroyed line confirms.
  EXPECT_EQ(state_ids(), 1u);
  d.reset();
  EXPECT_EQ(state_ids(), 0u);
  EXPECT_TRUE(log.contains(info, "PD12 destroyed"));

  // Without an id from the driver the drive is missing.
  driver().faults().fail(IOCTL_ALLOC_ID, 1450);
  // The next id request fails, so the drive is still built but left missing with no instance.
  d = std::make_shared<FakeDrive>(services, config(vornapi::PDT_FAKE, "vorna.fake:y", 13));
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(d->instance(), -1);
}

TEST_F(BlockKindsTest, BlockDeviceSizes) {
  // Usable size is the disk minus a reserve of 131072 sectors (64 MiB). The 1 GiB disk has 2097152
  // sectors and leaves 1966080, and the 128 MiB disk has 262144 and leaves 131072. The 64 MiB disk
  // would leave none, so it is refused as too small (67108864 bytes) and stays missing. A
  // restricted size of 1003 rounds down to 1000, as for the fake drive.
  const struct {
    const char* path;
    std::uint64_t restricted;
    std::int32_t state;
    std::uint64_t usable;
  } cases[] = {
      {kBigPath, 0, vornapi::PDS_UNCONFIGURED_GOOD, 1966080},
      {kBigPath, 1003, vornapi::PDS_UNCONFIGURED_GOOD, 1000},
      {"\\\\?\\scsi#disk&ven_sim&prod_edge#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 0,
       vornapi::PDS_UNCONFIGURED_GOOD, 131072},
      {"\\\\?\\scsi#disk&ven_sim&prod_small#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 0,
       vornapi::PDS_MISSING, 0},
  };
  for (const auto& c : cases) {
    auto cfg = blk_config(blk(c.path));
    cfg.set_restricted_nr_sects(c.restricted);
    auto d = create_physical_drive(services, cfg);
    ASSERT_TRUE(std::dynamic_pointer_cast<BlockDeviceDrive>(d));
    EXPECT_EQ(d->state(), c.state) << c.path;
    EXPECT_EQ(d->usable_sectors(), c.usable) << c.path;
  }
  EXPECT_TRUE(log.contains(err, "PD5 size too small: 67108864"));
  EXPECT_TRUE(log.contains(info, "PD5 created: guid " + blk(kBigPath) +
                                     " state unconfigured good nrq 65 qlen 9 sects 1966080"));
  EXPECT_EQ(block_devices(), 0u);  // every drive has gone again
}

TEST_F(BlockKindsTest, BlockDeviceRetriesTheSizeWithinItsTimeOut) {
  // Without a time-out nothing is asked at all.
  auto c = blk_config(blk(kBigPath));
  c.set_timeout_ms(0);
  auto d = std::make_shared<BlockDeviceDrive>(services, c);
  EXPECT_EQ(d->init_blk(kStateKeep), -22);
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);

  // A path that never answers: 3 attempts a second apart for 2500 ms.
  c = blk_config(blk("\\\\?\\nothing"));
  c.set_timeout_ms(2500);
  d = std::make_shared<BlockDeviceDrive>(services, c);
  // Sampled before the call so that only this init's sleeps are counted.
  const auto slept = machine().clock().total_slept();
  EXPECT_EQ(d->init_blk(kStateKeep), -22);
  EXPECT_EQ(machine().clock().total_slept() - slept, std::chrono::seconds(3));

  // A guid shorter than the prefix gives an empty path.
  d = std::make_shared<BlockDeviceDrive>(services, blk_config("vorna.blk"));
  EXPECT_EQ(d->init_blk(kStateKeep), -22);
  EXPECT_EQ(d->dev_path(), "");
}

TEST_F(BlockKindsTest, BlockDeviceIoHotRemovalAndPlug) {
  auto d = std::make_shared<BlockDeviceDrive>(services, blk_config(blk(kBigPath)));
  // After a successful init the drive is registered as a block device and its state is published
  // to the IPC page under its instance.
  ASSERT_EQ(d->init_blk(kStateKeep), 0);
  EXPECT_EQ(d->model(), "VORNA_Generic_Blk");
  EXPECT_FALSE(d->is_rotational());
  EXPECT_EQ(d->get_doorbell_stride(), 4u);
  bool enabled = true;
  EXPECT_EQ(d->get_vwc(enabled), -129);
  EXPECT_EQ(d->dealloc(), -129);
  EXPECT_EQ(block_devices(), 1u);
  EXPECT_EQ(ipc->pd_state[d->instance()], vornapi::PDS_UNCONFIGURED_GOOD);

  // The server's own I/O goes to the disk itself.
  std::vector<std::uint8_t> data(4096, 0x5C), back(4096);
  // Both requests cover the same 4096 bytes at byte offset 8192, one from a 0x5C-filled buffer and
  // one into an empty buffer, so equal buffers prove the data made the round trip through the
  // disk.
  InternalIoRequest write{0, 0, kInternalWrite, reinterpret_cast<std::uint64_t>(data.data()), 8192, 4096};
  InternalIoRequest read{0, 0, kInternalRead, reinterpret_cast<std::uint64_t>(back.data()), 8192, 4096};
  ASSERT_EQ(d->internal_io(write), 0);
  ASSERT_EQ(d->internal_io(read), 0);
  EXPECT_EQ(back, data);
  // A block device drive does not handle type 2: it returns -1 and logs the unknown type, whereas
  // the memory drive in the internal I/O tests treats type 2 as a flush.
  EXPECT_EQ(d->internal_io_type2(), -1);
  EXPECT_TRUE(log.contains(err, "Unknown internal req type 2"));
  // A default IoRange puts the fault over the whole of disk big, so the next read fails and the
  // drive logs -5.
  machine().storage().faults("big")->io().fail(sim::IoRange{}, 1117);
  EXPECT_NE(d->internal_io(read), 0);
  EXPECT_TRUE(log.contains(err, "PD5: Failed to do internal IO: -5"));

  ASSERT_EQ(d->reset_device(), 0);
  // The simulated driver records reset_device as one reset on the entry kept under the drive's
  // instance.
  EXPECT_EQ(driver().with_state([&](sim::DriverState& s) { return s.block_devices.at(d->instance()).resets; }), 1);

  // Saved before removal because hot_removed sets the instance to -1, while the IPC page still has
  // to be checked at the old index.
  const int instance = d->instance();
  ASSERT_EQ(d->hot_removed(), 0);
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(ipc->pd_state[instance], vornapi::PDS_MISSING);
  EXPECT_EQ(d->instance(), -1);
  EXPECT_EQ(block_devices(), 0u);
  // Removal zeroes the drive's block device record, and a second removal of the now missing drive
  // is refused with -103 and a warning.
  EXPECT_EQ(d->blk_record(), (BlockDeviceRecord{0, 0, {}, {}}));
  EXPECT_EQ(d->hot_removed(), -103);
  EXPECT_TRUE(log.contains(warn, "PD5/ hotremoved in missing state"));

  // Plugging in again reruns the init under the same guid and path, registers the device again and
  // returns the state to unconfigured good.
  ASSERT_EQ(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(block_devices(), 1u);
  EXPECT_TRUE(log.contains(info, "PD5 hot_plugged: guid " + blk(kBigPath) + " devpath " +
                                     std::string(kBigPath) + " state unconfigured good nrq 65 qlen 9"));
  // Dropping the last reference unregisters the device, so the count returns to zero.
  d.reset();
  EXPECT_EQ(block_devices(), 0u);
  EXPECT_TRUE(log.contains(info, "PD5 destroyed: guid " + blk(kBigPath)));
}

TEST_F(BlockKindsTest, ScsiDiskByItsWwid) {
  // The SCSI drive finds its disk by WWID and takes that disk's path and size, with the same 64
  // MiB reserve as the generic block drive.
  auto d = create_physical_drive(services, config(vornapi::PDT_SCSI, kScsiWwid, 6));
  auto scsi = std::dynamic_pointer_cast<SCSIDrive>(d);
  ASSERT_TRUE(scsi);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->dev_path(), kBigPath);
  EXPECT_EQ(d->usable_sectors(), 1966080u);
  EXPECT_FALSE(d->is_rotational());
  bool enabled = true;
  // Starts true so the call is seen to write false.
  EXPECT_EQ(d->get_vwc(enabled), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(d->set_vwc(false), 0);
  EXPECT_EQ(d->dealloc(), -129);
  EXPECT_TRUE(log.contains(info, "PD6 created: guid naa.6001E5A00000000000000000000000B1 state "
                                 "unconfigured good nrq 65 qlen 9"));

  // Gone and back: a failed plug leaves it missing.
  ASSERT_EQ(d->hot_removed(), 0);
  // With the disk gone the plug fails with -22 and the drive stays missing; once the disk is
  // present again a later plug succeeds, so a failed plug does not block the next one.
  machine().storage().set_present("big", false);
  EXPECT_EQ(d->hot_plugged(), -22);
  EXPECT_TRUE(log.contains(err, "PD6 hot_plugged: failed to initialize drive"));
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  machine().storage().set_present("big", true);
  ASSERT_EQ(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);

  // An unknown WWID: missing, and no created line.
  log.clear();
  // Cleared first so the absence of a created line is checked for PD7 alone.
  d = create_physical_drive(services, config(vornapi::PDT_SCSI, "naa.0000", 7));
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_FALSE(log.contains(info, "PD7 created"));
}

TEST_F(BlockKindsTest, FabricNamespaceFromTheInventory) {
  // The namespace is looked up in the machine's inventory by its EUI-64, giving nsid 1 and the 1
  // GiB size less the same reserve.
  auto d = create_physical_drive(services, config(vornapi::PDT_NVME_FABRIC, kNamespaceWwid, 8));
  auto fabric = std::dynamic_pointer_cast<NVMeFabricDrive>(d);
  ASSERT_TRUE(fabric);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(fabric->nsid(), 1u);
  EXPECT_EQ(d->usable_sectors(), 1966080u);
  EXPECT_NE(fabric->id_caps() & 0x4, 0u);
  EXPECT_TRUE(log.contains(debug, "blk dev: " + d->dev_path()));
  // Starts false so the call is seen to report the controller's write cache as on.
  bool enabled = false;
  ASSERT_EQ(d->get_vwc(enabled), 0);
  EXPECT_TRUE(enabled);
  // Turning the write cache off both sets PDF_VWC_OFF on the drive and reaches the simulated
  // controller.
  ASSERT_EQ(d->set_vwc(false), 0);
  EXPECT_TRUE(d->has_flag(vornapi::PDF_VWC_OFF));
  EXPECT_FALSE(machine().storage().nvme_controller("fab")->write_cache_enabled());
  EXPECT_EQ(d->dealloc(), 0);
  EXPECT_TRUE(log.contains(debug, "Dealloc PD8 done"));

  // Not in the inventory: missing, yet the initialisation answers 0 and the
  // factory logs the drive as created.
  d = create_physical_drive(services, config(vornapi::PDT_NVME_FABRIC, "eui.0000", 9));
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_TRUE(log.contains(info, "PD9 created: guid eui.0000 state missing nrq 0 qlen 0"));
  // Dealloc of a missing drive returns 0 but only logs a warning.
  EXPECT_EQ(d->dealloc(), 0);
  EXPECT_TRUE(log.contains(warn, "Cannot dealloc missing PD"));
}

}  // namespace
}  // namespace vorna
