// The factory builds each kind from its configuration entry without anyone
// registering the kinds first, and the metadata code works on the kinds it
// builds: a save lands on the drives and check_metadata accepts it.
#include <gtest/gtest.h>

#include "tests/drives/drive_machine_test.h"
#include "vornaserver/drives/metadata_mirror.h"
#include "vornaserver/drives/block_device_drive.h"
#include "vornaserver/drives/fake_drive.h"
#include "vornaserver/drives/nvme_fabric_drive.h"
#include "vornaserver/drives/nvme_pci_drive.h"
#include "vornaserver/drives/scsi_drive.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// Builds every drive kind through create_physical_drive from a bare configuration entry and checks
// that unsupported types give no drive. The machine has a PCI NVMe controller, an NVMe fabric
// namespace and one SCSI disk. A second test saves a configuration's metadata across a generic
// block drive, an NVMe PCI drive and a fake drive, then judges each with check_metadata. The PCI
// drive needs its controller bound with bind_nvme before it is built.
constexpr const char* kDiskPath =
    "\\\\?\\scsi#disk&ven_sim&prod_big#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* kFactoryScsiWwid = "naa.6001E5A00000000000000000000000B1";
constexpr const char* kNvmeNqn = "nqn.2023-06.dev.vornasim:nv0";
constexpr const char* kFabricWwid = "eui.1E5A0000000000F1";

class DriveFactory : public test::DriveMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
nvme_controllers:
  - id: nv0
    pci_address: '0000:3b:00.0'
    subnqn: 'nqn.2023-06.dev.vornasim:nv0'
    namespaces: [{size: 1GiB, dlfeat: 1}]
  - id: fab
    pci_address: '0000:5e:00.0'
    subnqn: 'nqn.2023-06.dev.vornasim:fab'
    namespaces: [{nsid: 1, size: 1GiB, dlfeat: 1, eui64: '1e5a0000000000f1'}]
scsi_disks:
  - id: big
    size: 1GiB
    path: '\\?\scsi#disk&ven_sim&prod_big#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'
    identifiers: [{type: naa, hex: '6001e5a00000000000000000000000b1'}]
)";
  }
  // Every entry gets a 2000 ms time-out, which the generic block kind needs in order to look for
  // its device.
  PhysicalDrivePtr build(vornapi::PhysicalDriveType type, const std::string& guid,
                         std::int32_t pd_id) {
    auto c = config(type, guid, pd_id);
    c.set_timeout_ms(2000);
    return create_physical_drive(services, c);
  }
};

TEST_F(DriveFactory, BuildsEachKindFromItsEntry) {
  ASSERT_EQ(bind_nvme(kNvmeNqn), 0);
  struct Case {
    vornapi::PhysicalDriveType type;
    std::string guid;
    bool (*is_kind)(const PhysicalDrivePtr&);
  };
  // Each case pairs a type and guid with a check on the concrete class returned. The generic block
  // guid is the prefix plus the SCSI disk's path, so the same disk is reached both as a SCSI drive
  // and as a block device.
  const Case cases[] = {
      {vornapi::PDT_NVME_PCI, kNvmeNqn,
       [](const PhysicalDrivePtr& d) { return !!std::dynamic_pointer_cast<NVMePCIDrive>(d); }},
      {vornapi::PDT_NVME_FABRIC, kFabricWwid,
       [](const PhysicalDrivePtr& d) { return !!std::dynamic_pointer_cast<NVMeFabricDrive>(d); }},
      {vornapi::PDT_SCSI, kFactoryScsiWwid,
       [](const PhysicalDrivePtr& d) { return !!std::dynamic_pointer_cast<SCSIDrive>(d); }},
      {vornapi::PDT_FAKE, "vorna.fake:f",
       [](const PhysicalDrivePtr& d) { return !!std::dynamic_pointer_cast<FakeDrive>(d); }},
      {vornapi::PDT_GENERIC_BLK, std::string(kBlockGuidPrefix) + kDiskPath,
       [](const PhysicalDrivePtr& d) { return !!std::dynamic_pointer_cast<BlockDeviceDrive>(d); }},
  };
  // Incremented per case so each drive gets its own pd_id.
  std::int32_t pd_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    auto d = build(c.type, c.guid, pd_id++);
    ASSERT_TRUE(d);
    EXPECT_TRUE(c.is_kind(d));
    EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_GE(d->instance(), 0);
  }
  // The factory returns a null pointer for each of these types.
  for (const auto type : {vornapi::PDT_UNKNOWN, vornapi::PDT_NVME_FABRIC_NS,
                          vornapi::PDT_MD_NVME_PCI}) {
    EXPECT_FALSE(build(type, "vorna.nvmeof:x", 20)) << type;
  }
}

TEST_F(DriveFactory, MetadataRoundTripsOnTheBuiltKinds) {
  ASSERT_EQ(bind_nvme(kNvmeNqn), 0);
  PhysicalDriveMap drives;
  drives["blk"] = build(vornapi::PDT_GENERIC_BLK, std::string(kBlockGuidPrefix) + kDiskPath, 1);
  drives["nvme"] = build(vornapi::PDT_NVME_PCI, kNvmeNqn, 2);
  auto fake = build(vornapi::PDT_FAKE, "vorna.fake:f", 3);
  drives["fake"] = fake;

  // Only the epoch is set, and it is the 9 later passed to check_metadata.
  vornapi::VornaConfig message;
  message.set_config_epoch(9);
  std::string bytes;
  ASSERT_TRUE(message.SerializeToString(&bytes));
  // Writes low half 0x51 and high half 0x52, while check_metadata takes the high half first. So
  // (9, 0x52, 0x51) accepts the area, and (9, 0x52, 0x50) sees another configuration's UUID and
  // takes the drive offline.
  ASSERT_EQ(write_config_metadata(drives, bytes, 0x51, 0x52), 0);
  for (const char* name : {"blk", "nvme"}) {
    SCOPED_TRACE(name);
    auto& d = *drives[name];
    EXPECT_EQ(d.check_metadata(9, 0x52, 0x51), 0);
    EXPECT_EQ(d.check_metadata(9, 0x52, 0x50), -os::kEINVAL);
    EXPECT_EQ(d.state(), vornapi::PDS_OFFLINE);
    EXPECT_EQ(d.wipe_metadata(), 0) << "offline: nothing wiped";
  }
  // A fake drive holds no area and is not taken offline for it.
  EXPECT_EQ(fake->check_metadata(9, 0x52, 0x50), 0);
  EXPECT_EQ(fake->state(), vornapi::PDS_UNCONFIGURED_GOOD);
}

}  // namespace
}  // namespace vorna
