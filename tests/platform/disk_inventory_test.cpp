/*
 * Tests NVMe identification, disk path listing by kind, the NVMe disk inventory and the
 * system-disk lookup against a simulated machine whose device tree, storage requests and volumes
 * can be made to fail on demand. Each test starts from the StorageTest machine, or from its own
 * YAML machine via use_machine, and checks returned codes, filled structures and captured log
 * lines. The fixture clears the remembered system disk ids before and after every test, because
 * get_system_disk_ids keeps a found result for the whole process. Several tests also check that
 * every device-info set was closed again.
 */
#include "vornaserver/platform/disk_inventory.h"

#include <gtest/gtest.h>

#include "tests/platform/storage_fixture.h"
#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
namespace storage = os::storage;

// Pads or truncates to exactly width characters with blanks, matching fixed-width identify fields;
// padded("F1", 8) gives "F1" followed by six blanks.
std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// Collects every output of vorna_os_nvme_get_info so one call's results can be compared field by
// field; rc keeps the returned code.
struct Identity {
  int rc = 0;
  std::string nqn, model, serial, firmware, transport;
  std::uint64_t size = 0;
};

// Calls vorna_os_nvme_get_info without the controller-caps argument.
Identity identify(const std::string& path) {
  Identity id;
  id.rc = vorna_os_nvme_get_info(path, id.nqn, id.model, id.serial, id.firmware, &id.size,
                                 id.transport);
  return id;
}

// Both SetUp and TearDown clear the system disk ids, so a result remembered by one test cannot
// satisfy the next.
class DiskInventory : public test::StorageTest {
 protected:
  void SetUp() override {
    test::StorageTest::SetUp();
    clear_system_disk_ids();
  }
  void TearDown() override {
    clear_system_disk_ids();
    test::StorageTest::TearDown();
  }
};

TEST_F(DiskInventory, NvmeIdentityFromIdentifyData) {
  // Nonzero starting values show which fields the call overwrites.
  NvmeControllerCaps caps{1, 2, 3, 4};
  Identity fast;
  fast.rc = vorna_os_nvme_get_info(disk_path("fastn1"), fast.nqn, fast.model, fast.serial,
                                   fast.firmware, &fast.size, fast.transport, &caps);
  ASSERT_EQ(fast.rc, 0);
  EXPECT_EQ(fast.nqn, "nqn.2023-06.dev.vornasim:fast");
  EXPECT_EQ(fast.model, padded("Test NVMe Fast", 40));
  EXPECT_EQ(fast.serial, padded("FAST0001", 20));
  EXPECT_EQ(fast.firmware, padded("F1", 8));
  EXPECT_EQ(fast.size, 64ull << 20);
  EXPECT_EQ(fast.transport, "pcie");
  // The simulated controller reports no transfer limit or LBA shift, so both come back 0, and the
  // queue length comes back as the unavailable marker.
  EXPECT_EQ(caps.mdts, 0u);
  EXPECT_EQ(caps.lba_shift, 0u);
  EXPECT_EQ(caps.max_queue_len, kControllerCapsUnavailable);

  // No subsystem NQN: one built from the vendor ids, the serial and the model.
  const auto plain = identify(port_path("plain"));
  ASSERT_EQ(plain.rc, 0);
  // vendor_id shows as the hex digits before the serial, the serial keeps its 20-character
  // padding, and the model follows.
  EXPECT_EQ(plain.nqn, "nqn.2014.08.org.nvmexpress:1e5a1e5bPLAIN002            Test NVMe Plain");
  EXPECT_EQ(plain.size, 32ull << 20);

  // A path that cannot be opened gives -2 and an error line carrying the open call's error code.
  const auto missing = identify("\\\\?\\nothing");
  EXPECT_EQ(missing.rc, -2);
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile \\\\?\\nothing: 2"));
}

TEST_F(DiskInventory, QualifiedNameAndSizeCases) {
  // Each case appends its fields to one controller line, so only the identify data under test
  // changes between cases.
  const struct {
    const char* name;
    const char* fields;
    int rc;
    std::string nqn;
    std::uint64_t size;
  } cases[] = {
      {"trailing blanks of the NQN go", "subnqn: 'nqn.x:y   ', namespaces: [{nsze: 8, lbads: 9}]", 0,
       "nqn.x:y", 8 * 512},
      {"VER 0 ignores the NQN", "subnqn: 'nqn.x:y', version: 0, namespaces: [{nsze: 8, lbads: 9}]", 0,
       "nqn.2014.08.org.nvmexpress:00120012S1                  M1", 8 * 512},
      {"LBA data size 0 counts as 512 bytes", "subnqn: 'n', namespaces: [{nsze: 10, lbads: 0}]", 0, "n",
       10 * 512},
      {"LBA data size 12", "subnqn: 'n', namespaces: [{nsze: 10, lbads: 12}]", 0, "n", 10 * 4096},
      {"the format FLBAS selects",
       "subnqn: 'n', namespaces: [{nsze: 10, flbas: 0x11, lba_formats: [{lbads: 9}, {lbads: 12}]}]", 0,
       "n", 10 * 4096},
      {"LBA data size 8 is refused", "subnqn: 'n', namespaces: [{nsze: 10, lbads: 8}]", -22, "", 0},
      {"LBA data size 40 is refused", "subnqn: 'n', namespaces: [{nsze: 10, lbads: 40}]", -22, "", 0},
      {"a size beyond 64 bits is refused",
       "subnqn: 'n', namespaces: [{nsze: 0x0100000000000000, lbads: 9}]", -22, "", 0},
  };
  // Sizes are namespace blocks times 2 to the power of the LBA data size: nsze 8 with lbads 9 is 8
  // * 512 = 4096 bytes. With flbas 0x11 the low four bits pick format index 1, whose lbads 12
  // gives 10 * 4096. nsze 0x0100000000000000 is 2^56 blocks, and times 512 that is 2^65 bytes,
  // beyond 64 bits, so -22.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_machine(std::string(R"(
nvme_controllers:
  - {id: c, pci_address: '0000:07:00.0', vendor_id: 0x12, serial: 'S1', model: 'M1', )") +
                c.fields + "}\n");
    // The controller's port path comes from the simulated config, so it tracks whatever
    // use_machine built.
    const auto id = identify(machine().storage().nvme_controller("c")->config().port_path);
    EXPECT_EQ(id.rc, c.rc);
    // On a refused case only the code is checked, because the other outputs are not defined then.
    if (c.rc == 0) {
      EXPECT_EQ(id.nqn, c.nqn);
      EXPECT_EQ(id.size, c.size);
    }
  }
}

TEST_F(DiskInventory, DiskPathsByKind) {
  std::string yaml = test::kStorageMachine;
  // The three disks are inserted ahead of "volumes:" so they join the list that precedes it in
  // kStorageMachine.
  yaml.insert(yaml.find("volumes:"), R"(
  - {id: product, vendor: 'VORNA   ', product: 'Virtual Drive', size: 1MiB,
     path: '\\?\scsi#disk&ven_vorna&prod_virtual_drive#1&1&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'}
  - {id: mixed, size: 1MiB, friendly_name: 'Mixed Disk',
     path: '\\?\scsi#disk&Ven_Nvme&prod_mixed#1&2&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'}
  - {id: upper, size: 1MiB, friendly_name: 'Upper Disk',
     path: '\\?\SCSI#DISK&VEN_NVME&PROD_UPPER#1&3&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'}
)");
  use_machine(yaml);
  // product and nvme pick which kind of disk paths list_disk_paths returns; every call must return
  // 0.
  const auto paths = [](bool product, bool nvme) {
    std::set<std::string> out;
    EXPECT_EQ(list_disk_paths(out, product, nvme), 0);
    return out;
  };
  // "upper" counts as NVMe because its path carries VEN_NVME all in capitals, while "mixed" with
  // Ven_Nvme lands among the plain disks.
  EXPECT_EQ(paths(false, true),
            (std::set<std::string>{disk_path("fastn1"), disk_path("plainn1"), disk_path("upper")}));
  EXPECT_EQ(paths(false, false),
            (std::set<std::string>{disk_path("sys"), disk_path("data"), disk_path("mixed")}));
  // Only the disk with vendor 'VORNA   ' and product 'Virtual Drive' is listed as a product disk.
  EXPECT_EQ(paths(true, false), std::set<std::string>{disk_path("product")});
  std::set<std::string> scsi;
  // list_all_disk_paths yields exactly the non-product, non-NVMe set.
  list_all_disk_paths(scsi);
  EXPECT_EQ(scsi, paths(false, false));
  // Every device-info set opened while listing has been closed.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
}

TEST_F(DiskInventory, ControllersByDriver) {
  std::set<std::string> inbox, product;
  // false lists controllers on the inbox driver, true those on the product's driver.
  ASSERT_EQ(vorna_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(inbox, (std::set<std::string>{port_path("fast"), port_path("plain")}));
  // After switch_driver moves "plain" to the product's driver, the two lists split the controllers
  // between them.
  ASSERT_EQ(switch_driver(os::to_wide(port_path("plain")), true), 0);
  inbox.clear();
  ASSERT_EQ(vorna_os_nvme_list(inbox, false), 0);
  ASSERT_EQ(vorna_os_nvme_list(product, true), 0);
  EXPECT_EQ(inbox, std::set<std::string>{port_path("fast")});
  EXPECT_EQ(product, std::set<std::string>{port_path("plain")});

  // An inactive interface is skipped with a debug line, not reported.
  machine().device_tree().set_interface_active(port_path("fast"), false);
  inbox.clear();
  ASSERT_EQ(vorna_os_nvme_list(inbox, false), 0);
  EXPECT_TRUE(inbox.empty());
  EXPECT_TRUE(log.contains(debug, "Skip inactive interface"));

  // A failed interface enumeration is only logged and the call still returns 0, while a failed
  // GetClassDevs makes the whole call return -5.
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kEnumDeviceInterfaces, 13);
  ASSERT_EQ(vorna_os_nvme_list(product, true), 0);
  EXPECT_TRUE(log.contains(err, "SetupDiEnumDeviceInterfaces failed"));
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kGetClassDevs, 13);
  EXPECT_EQ(vorna_os_nvme_list(product, true), -5);
}

TEST_F(DiskInventory, InventoryOfTheInboxDriversDisks) {
  // Only NVMe disks on the inbox driver are inventoried, keyed by NQN, which gives the two entries
  // here.
  SystemDiskList list;
  ASSERT_EQ(list_system_disks(list), 0);
  ASSERT_EQ(list.disks.size(), 2u);
  const auto& fast = list.disks.at("nqn.2023-06.dev.vornasim:fast");
  EXPECT_EQ(fast.vendor, "");
  EXPECT_EQ(fast.nqn, "nqn.2023-06.dev.vornasim:fast");
  // The model is unpadded, unlike the serial and firmware revision, which keep identify's fixed
  // widths.
  EXPECT_EQ(fast.model, "Test NVMe Fast");  // the disk's product id replaces the identify model
  EXPECT_EQ(fast.serial, padded("FAST0001", 20));
  EXPECT_EQ(fast.fw_rev, padded("F1", 8));
  ASSERT_EQ(fast.namespaces.size(), 1u);
  const auto& ns = fast.namespaces.at(1);
  EXPECT_EQ(ns.kind, "ns");
  EXPECT_EQ(ns.wwid, "eui.1E5A0000000000F1");
  EXPECT_EQ(ns.size, 64ull << 20);
  EXPECT_EQ(ns.dev_path, disk_path("fastn1"));
  ASSERT_EQ(fast.controllers.size(), 1u);
  const auto& ctrl = fast.controllers.at("ctrl");
  EXPECT_EQ(ctrl.address, "0000:3b:00.0");
  EXPECT_EQ(ctrl.transport, "pcie");
  EXPECT_EQ(ctrl.dev_path, disk_path("fastn1"));
  EXPECT_EQ(ctrl.numa_node, 1);
  // The first controller's PCI address names the disk for the disk map.
  EXPECT_EQ(fast.disk_map_first_name(), "0000:3b:00.0");
  EXPECT_EQ(fast.disk_map_first_id(), 1);
  EXPECT_FALSE(fast.disk_map_no_pcie());
  EXPECT_EQ(list.disks.begin()->second.disk_map_first_id(), 0);  // "nqn.2014..." sorts first

  // The plain namespace reports no EUI-64: its T10 identifier names it.
  ASSERT_EQ(list.wwid_index.size(), 2u);
  EXPECT_EQ(list.wwid_index.at("eui.1E5A0000000000F1").nqn, "nqn.2023-06.dev.vornasim:fast");
  EXPECT_EQ(list.wwid_index.at("t10.NVMe    Test NVMe Plain_PLAIN002").nsid, 1);

  // A default entry with no controllers gives an empty name, id -1 and no PCIe.
  SystemDiskEntry none;
  EXPECT_EQ(none.disk_map_first_name(), "");
  EXPECT_EQ(none.disk_map_first_id(), -1);
  EXPECT_TRUE(none.disk_map_no_pcie());
  // Only the exact transport text "pcie" counts as PCIe, so a trailing blank still reports no
  // PCIe.
  none.controllers["ctrl"].transport = "pcie ";
  EXPECT_TRUE(none.disk_map_no_pcie());
}

TEST_F(DiskInventory, DisksThatCannotBeReadAreLeftOut) {
  auto& tree = machine().device_tree();
  // The plain controller cannot be identified.
  machine().storage().faults("plain")->requests().fail(
      {storage::ioctl::kQueryProperty, storage::property::kAdapterProtocolSpecific}, 1117, sim::kAlways);
  // The plain controller fails identification, so only the fast disk is left and a debug line
  // names the plain namespace path.
  SystemDiskList list;
  ASSERT_EQ(list_system_disks(list), 0);
  EXPECT_EQ(list.disks.size(), 1u);
  EXPECT_TRUE(log.contains(debug, "Failed to identify nvme ctrl/ns: " + disk_path("plainn1")));

  // The fast controller's location has a form nobody knows: still listed and
  // claimable, with its address unknown.
  machine().storage().faults("plain")->clear();
  const auto& fast = machine().storage().nvme_controller("fast")->config();
  // "slot 7" is not a PCI bus/device/function text, so the disk stays listed with an empty name
  // but still counts as PCIe.
  tree.set_property(fast.instance_id, os::devpkey::kLocationInfo, sim::PropertyValue::string("slot 7"));
  list = {};
  ASSERT_EQ(list_system_disks(list), 0);
  ASSERT_EQ(list.disks.count("nqn.2023-06.dev.vornasim:fast"), 1u);
  const auto& unplaced = list.disks.at("nqn.2023-06.dev.vornasim:fast");
  EXPECT_EQ(unplaced.disk_map_first_name(), "");
  EXPECT_FALSE(unplaced.disk_map_no_pcie());
  EXPECT_EQ(unplaced.disk_map_first_id(), 1);
  EXPECT_EQ(unplaced.namespaces.at(1).dev_path, disk_path("fastn1"));
  EXPECT_EQ(list.wwid_index.at("eui.1E5A0000000000F1").nqn, "nqn.2023-06.dev.vornasim:fast");
  EXPECT_TRUE(log.contains(warn, "Unknown PCI location of nqn.2023-06.dev.vornasim:fast: address left unknown"));
  EXPECT_FALSE(log.contains(warn, "Failed to get slot bdf: nqn.2023-06.dev.vornasim:fast"));
  // Bus 59 is 0x3b, which puts the location back to the 0000:3b:00.0 address used by later steps.
  tree.set_property(fast.instance_id, os::devpkey::kLocationInfo,
                    sim::PropertyValue::string("PCI bus 59, device 0, function 0"));

  // Its identification data cannot be read: listed, but never indexed by an empty WWID.
  machine().storage().faults("fast")->requests().fail(
      {storage::ioctl::kQueryProperty, storage::property::kDeviceId}, 1117, sim::kAlways);
  // With the device id unreadable the namespace keeps an empty WWID, which is kept out of the
  // index, so only plain's T10 entry remains.
  list = {};
  ASSERT_EQ(list_system_disks(list), 0);
  EXPECT_EQ(list.disks.at("nqn.2023-06.dev.vornasim:fast").namespaces.at(1).wwid, "");
  EXPECT_EQ(list.wwid_index.count(""), 0u);
  EXPECT_EQ(list.wwid_index.size(), 1u);

  // Its length cannot be read: left out.
  machine().storage().faults("fast")->requests().fail(
      {storage::ioctl::kDiskGetLengthInfo, sim::kAnyProperty}, 1117, sim::kAlways);
  // The device-id fault is still active; the added length failure drops the fast disk entirely
  // with a warning.
  list = {};
  ASSERT_EQ(list_system_disks(list), 0);
  EXPECT_EQ(list.disks.count("nqn.2023-06.dev.vornasim:fast"), 0u);
  EXPECT_TRUE(log.contains(warn, "Failed to get disk info: " + disk_path("fastn1")));
  // The failure paths close their device-info sets too.
  EXPECT_EQ(tree.open_set_count(), 0u);
}

TEST_F(DiskInventory, SameQualifiedNameTwiceKeepsTheLastPath) {
  // Both controllers share one subsystem NQN, so they collapse into one inventory entry and later
  // paths overwrite earlier ones.
  use_machine(R"(
nvme_controllers:
  - {id: a, pci_address: '0000:07:00.0', vendor_id: 0x12, model: 'Twin B', subnqn: 'nqn.twin',
     namespaces: [{size: 1MiB}]}
  - {id: b, pci_address: '0000:08:00.0', vendor_id: 0x12, model: 'Twin A', subnqn: 'nqn.twin',
     namespaces: [{size: 2MiB}]}
)");
  SystemDiskList list;
  ASSERT_EQ(list_system_disks(list), 0);
  ASSERT_EQ(list.disks.size(), 1u);
  // "...prod_twin_b..." sorts after "...prod_twin_a...".
  EXPECT_EQ(list.disks.at("nqn.twin").namespaces.at(1).dev_path, disk_path("an1"));
  // The surviving namespace is controller a's 1 MiB one, not b's 2 MiB.
  EXPECT_EQ(list.disks.at("nqn.twin").namespaces.at(1).size, 1u << 20);

  // A machine with only a SCSI disk yields an empty inventory and index with return code 0.
  use_machine("scsi_disks: [{id: only, size: 1MiB}]\n");
  list = {};
  ASSERT_EQ(list_system_disks(list), 0);
  EXPECT_TRUE(list.disks.empty());
  EXPECT_TRUE(list.wwid_index.empty());
}

TEST_F(DiskInventory, SystemDiskOfASCSIVolume) {
  const std::set<std::string> expected = {"naa.6001E5A00000000000000000000000A1"};
  // The system disk is found by walking from the Windows directory to its volume path, its volume
  // name and then the disk's WWID, each step logged at debug.
  EXPECT_EQ(get_system_disk_ids(), expected);
  EXPECT_TRUE(log.contains(debug, "win path: C:\\Windows\n"));
  EXPECT_TRUE(log.contains(debug, "vol path: C:\\"));
  EXPECT_TRUE(log.contains(debug, "vol name: \\\\?\\Volume{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}"));
  EXPECT_TRUE(log.contains(debug, "got wwid naa.6001E5A00000000000000000000000A1"));
  // Kept for the process: a later failure does not change it.
  machine().storage().set_present("sys", false);
  // The result is remembered: with the disk gone the same set still comes back.
  EXPECT_EQ(get_system_disk_ids(), expected);
}

TEST_F(DiskInventory, SystemDiskOfAnNvmeVolume) {
  // The Windows directory on D:, a volume of an NVMe namespace.
  std::string yaml = test::kStorageMachine;
  // 12 is the length of 'C:\Windows' with its quotes, so only that text changes to D:.
  yaml.replace(yaml.find("'C:\\Windows'"), 12, "'D:\\Windows'");
  use_machine(yaml + R"(
  - guid: '{11111111-2222-3333-4444-555555555555}'
    mount_points: ['D:\']
    extents: [{disk: fastn1, offset: 1MiB, length: 32MiB}]
)");
  // For an NVMe namespace both the controller's NQN and the namespace's EUI WWID are returned.
  EXPECT_EQ(get_system_disk_ids(),
            (std::set<std::string>{"nqn.2023-06.dev.vornasim:fast", "eui.1E5A0000000000F1"}));
  EXPECT_TRUE(log.contains(debug, "got nqn nqn.2023-06.dev.vornasim:fast"));
}

TEST_F(DiskInventory, SystemDiskIsLookedForAgainUntilFound) {
  auto& storage = machine().storage();
  const struct {
    sim::VolumeCall call;
    std::string text;
  } failures[] = {
      {sim::VolumeCall::kWindowsDirectory, "Failed to get Windows directory"},
      {sim::VolumeCall::kVolumePathName, "Failed to get windows volume path: 5"},
      {sim::VolumeCall::kVolumeNameForMountPoint, "Failed to get windows volume name: 5"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    // Each step of the volume walk fails in turn; each failure yields an empty set and its own
    // error line.
    storage.volume_faults().fail(f.call, 5, sim::kAlways);
    EXPECT_TRUE(get_system_disk_ids().empty());
    EXPECT_TRUE(log.contains(err, f.text));
    // Clearing the fault before the next case keeps exactly one step failing at a time.
    storage.volume_faults().clear(f.call);
  }
  // A disk that answers neither query leaves the set empty, and nothing is kept.
  storage.faults("sys")->requests().fail(
      {storage::ioctl::kQueryProperty, storage::property::kDeviceId}, 1117, sim::kAlways);
  EXPECT_TRUE(get_system_disk_ids().empty());
  storage.faults("sys")->clear();
  // Once the disk answers again the lookup succeeds, which shows that the earlier empty results
  // were not remembered.
  EXPECT_EQ(get_system_disk_ids(), std::set<std::string>{"naa.6001E5A00000000000000000000000A1"});
}

}  // namespace
}  // namespace vorna
