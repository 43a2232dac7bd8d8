/*
 * Exercises the lookups that turn NVMe qualified names, disk paths and WWIDs into device paths,
 * PCI addresses, NUMA nodes, disk identifiers and PDO names, against the simulated device tree and
 * storage stack of StorageTest. A PCI address comes from parsing the "PCI ... bus, device,
 * function" location text; the slot's address comes from the parent device's location. Not-found
 * cases return -2, and a missing or malformed property returns -22. Lookups must leave no device
 * information set open.
 */
#include "vornaserver/platform/device_lookup.h"

#include <gtest/gtest.h>

#include "tests/platform/storage_fixture.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/pdo_name.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
namespace storage = os::storage;

// The exported drive-type constants must equal the API's enum values.
static_assert(kDriveTypeNvmePci == vornapi::PDT_NVME_PCI);
static_assert(kDriveTypeScsi == vornapi::PDT_SCSI);

TEST(PciLocation, Forms) {
  // 131073 is 0x20001, whose low 17 bits are 1. Bus 300 is 0x12C, kept as 0x2C. A non-space
  // character between "PCI" and "bus" still matches, while lowercase "pci", a missing function or
  // a trailing blank do not.
  const struct {
    std::u16string text;
    int rc;
    std::string address;
  } cases[] = {
      {u"PCI bus 3, device 0, function 0", 0, "0000:03:00.0"},
      {u"PCI bus 59, device 31, function 7", 0, "0000:3b:1f.7"},
      {u"PCI segment 1 bus 2, device 3, function 4", 0, "0001:02:03.4"},
      {u"PCI segment 65536 bus 1, device 2, function 3", 0, "10000:01:02.3"},
      {u"PCI segment 131073 bus 1, device 2, function 3", 0, "0001:01:02.3"},  // 17 bits kept
      {u"PCI bus 300, device 0, function 0", 0, "0000:2c:00.0"},               // 8 bits kept
      {u"PCI\u00e9bus 3, device 0, function 0", 0, "0000:03:00.0"},
      {u"Bus 3, device 0, function 0", -22, ""},
      {u"pci bus 3, device 0, function 0", -22, ""},
      {u"PCI bus 3, device 0", -22, ""},
      {u"PCI bus 3, device 0, function 0 ", -22, ""},
      {u"PCI bus 99999999999, device 0, function 0", -22, ""},  // no overflow: no match
      {u"", -22, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(os::to_utf8(c.text));
    // 0xABCD marks the output, so a failing parse is seen to leave it untouched.
    std::uint64_t address = 0xABCD;
    EXPECT_EQ(parse_pci_location(c.text, &address), c.rc);
    if (c.rc == 0) EXPECT_EQ(format_bdf(address), c.address);
    else EXPECT_EQ(address, 0xABCDu);
  }
}

TEST(DevicePath, OnlyTheInterfacePrefixCounts) {
  EXPECT_TRUE(is_device_path("\\\\?\\"));
  EXPECT_TRUE(is_device_path("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_device_path("\\\\?"));
  EXPECT_FALSE(is_device_path("\\\\.\\PHYSICALDRIVE0"));
  EXPECT_FALSE(is_device_path("C:\\x"));
  // A UTF-8 name with a non-ASCII letter survives the round trip through UTF-16.
  EXPECT_EQ(wide_to_utf8(utf8_to_wide("nqn.\xc3\xa9", kCodePageUtf8), kCodePageUtf8), "nqn.\xc3\xa9");
}

class DeviceLookup : public test::StorageTest {
 protected:
  const sim::NvmeControllerConfig& config(const std::string& id) {
    return machine().storage().nvme_controller(id)->config();
  }
};

TEST_F(DeviceLookup, ControllerByQualifiedName) {
  // Replaces the 31-character quoted name, two quotes plus 29 characters, with the same name
  // padded by two blanks, so the controller reports trailing blanks.
  use_machine(std::string(test::kStorageMachine).replace(
      std::string(test::kStorageMachine).find("'nqn.2023-06.dev.vornasim:fast'"), 31,
      "'nqn.2023-06.dev.vornasim:fast  '"));
  std::string path;
  // Trailing blanks of either side do not count; letter case does.
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-06.dev.vornasim:fast", path, false), 0);
  EXPECT_EQ(path, port_path("fast"));
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-06.dev.vornasim:fast   ", path, false), 0);
  EXPECT_EQ(get_devpath_by_nqn("NQN.2023-06.dev.vornasim:fast", path, false), -2);
  // The last argument picks which driver binding is searched. Before switch_driver only false
  // finds the controller, and after it only true does.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-06.dev.vornasim:fast", path, true), -2);

  ASSERT_EQ(switch_driver(os::to_wide(port_path("fast")), true), 0);
  path.clear();
  ASSERT_EQ(get_devpath_by_nqn("nqn.2023-06.dev.vornasim:fast", path, true), 0);
  EXPECT_EQ(path, port_path("fast"));
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-06.dev.vornasim:fast", path, false), -2);
}

TEST_F(DeviceLookup, AddressesOfAControllerAndItsSlot) {
  const std::string nqn = "nqn.2023-06.dev.vornasim:fast";
  std::uint64_t address = 0;
  ASSERT_EQ(get_bdf_by_nqn(nqn, &address, false), 0);
  EXPECT_EQ(format_bdf(address), "0000:3b:00.0");
  ASSERT_EQ(get_slot_bdf_by_nqn(nqn, &address, false), 0);
  EXPECT_EQ(format_bdf(address), "0000:3a:02.0");
  // The lookups closed every device information set they opened.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);

  // An unknown name fails with -2 at the device-path step. Each function logs that failure under
  // its own prefix.
  EXPECT_EQ(get_bdf_by_nqn("nqn.none", &address, false), -2);
  EXPECT_TRUE(log.contains(err, "Failed to get devpath of nqn nqn.none"));
  EXPECT_EQ(get_slot_bdf_by_nqn("nqn.none", &address, false), -2);
  EXPECT_TRUE(log.contains(err, "[get_slot_bdf_by_nqn]Failed to get devpath of nqn nqn.none"));
}

TEST_F(DeviceLookup, AddressFailures) {
  const std::string nqn = "nqn.2023-06.dev.vornasim:fast";
  auto& tree = machine().device_tree();
  const auto& fast = config("fast");
  std::uint64_t address = 0x77;
  // A location of another form is an error, not the host bridge's address.
  tree.set_property(fast.instance_id, os::devpkey::kLocationInfo, sim::PropertyValue::string("Slot 2"));
  EXPECT_EQ(get_bdf_by_nqn(nqn, &address, false), -22);
  // The failed parse left the address unchanged.
  EXPECT_EQ(address, 0x77u);
  tree.set_property(fast.slot_instance_id, os::devpkey::kLocationInfo,
                    sim::PropertyValue::string("Internal"));
  EXPECT_EQ(get_slot_bdf_by_nqn(nqn, &address, false), -22);
  EXPECT_EQ(address, 0x77u);

  tree.erase_property(fast.instance_id, os::devpkey::kLocationInfo);
  EXPECT_EQ(get_bdf_by_nqn(nqn, &address, false), -22);
  // An erased location property gives -22, and the system error code is logged.
  EXPECT_TRUE(log.contains(err, "SetupDiGetDeviceProperty failed: 1168"));
  tree.erase_property(fast.slot_instance_id, os::devpkey::kLocationInfo);
  EXPECT_EQ(get_slot_bdf_by_nqn(nqn, &address, false), -22);
  EXPECT_TRUE(log.contains(warn, "Get parent device location info failed: 1168"));

  // The parent is gone from the tree.
  tree.remove_device(fast.slot_instance_id);
  EXPECT_EQ(get_slot_bdf_by_nqn(nqn, &address, false), -2);
  EXPECT_TRUE(log.contains(err, "SetupDiOpenDeviceInfoW failed: " +
                                    std::to_string(os::err::kNoSuchDevinst)));

  // The fault makes opening device interfaces fail with error 13. It is cleared before the final
  // check that no set was left open.
  tree.faults().fail(sim::DeviceTreeCall::kOpenDeviceInterface, 13, 100);
  EXPECT_EQ(get_bdf_by_nqn(nqn, &address, false), -2);
  EXPECT_TRUE(log.contains(err, "SetupDiOpenDeviceInterface failed: 13"));
  tree.faults().clear(sim::DeviceTreeCall::kOpenDeviceInterface);
  EXPECT_EQ(tree.open_set_count(), 0u);
}

TEST_F(DeviceLookup, NumaNodes) {
  std::int32_t node = 7;
  ASSERT_EQ(get_numa_node_by_nqn("nqn.2023-06.dev.vornasim:fast", &node), 0);
  EXPECT_EQ(node, 1);
  // Found on the product driver too.
  ASSERT_EQ(switch_driver(os::to_wide(port_path("fast")), true), 0);
  node = 7;
  ASSERT_EQ(get_numa_node_by_nqn("nqn.2023-06.dev.vornasim:fast", &node), 0);
  EXPECT_EQ(node, 1);
  node = 7;
  // An unknown name leaves node at 7. get_dev_numa_node on an unknown path instead writes -1 as
  // well as returning -2.
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", &node), -2);
  EXPECT_EQ(node, 7);
  EXPECT_EQ(get_dev_numa_node("\\\\?\\nothing", &node), -2);
  EXPECT_EQ(node, -1);
}

TEST_F(DeviceLookup, DiskIdentifierAndTypeByPath) {
  std::string id = "kept";
  std::uint32_t type = 99;
  std::string nvme = disk_path("fastn1");
  // The path is upper-cased to show that the lookup ignores letter case in paths.
  for (auto& c : nvme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(get_disk_id_by_path(nvme, id, &type), 0);
  // An NVMe disk is identified by its controller's qualified name, and a SCSI disk by its EUI.
  EXPECT_EQ(id, "nqn.2023-06.dev.vornasim:fast");
  EXPECT_EQ(type, kDriveTypeNvmePci);

  ASSERT_EQ(get_disk_id_by_path(disk_path("data"), id, &type), 0);
  EXPECT_EQ(id, "eui.1E5A0000000000D2");
  EXPECT_EQ(type, kDriveTypeScsi);

  id = "kept";
  type = 99;
  EXPECT_EQ(get_disk_id_by_path("\\\\?\\SCSI#Disk&Ven_Vorna&Prod_Virtual_Drive#1#{x}", id, &type), -22);
  EXPECT_EQ(get_disk_id_by_path("\\\\?\\scsi#disk&ven_other#gone", id, &type), -2);
  // A disk whose identification cannot be read has no identifier.
  machine().storage().faults("data")->requests().fail(
      {storage::ioctl::kQueryProperty, storage::property::kDeviceId}, 1117, sim::kAlways);
  // When the identification query fails, id and type keep their earlier values.
  EXPECT_EQ(get_disk_id_by_path(disk_path("data"), id, &type), -2);
  EXPECT_EQ(id, "kept");
  EXPECT_EQ(type, 99u);
}

TEST_F(DeviceLookup, PdoNameOfADisk) {
  driver::BlockDeviceRecord record;
  record.path = disk_path("data");
  ASSERT_EQ(get_pdo_name(record), 0);
  // The PDO name comes back as UTF-16 that matches the simulated disk's configured name.
  EXPECT_EQ(os::to_utf8(record.pdo_name), machine().storage().disk("data")->config().pdo_name);
  EXPECT_TRUE(record.pdo_name.starts_with(u"\\Device\\"));

  record.path = "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // An interface that no device has fails at the point of opening it.
  EXPECT_EQ(get_pdo_name(record), -2);
  EXPECT_TRUE(log.mentions("SetupDiOpenDeviceInterface failed: "));

  const auto& disk = machine().storage().disk("data")->config();
  machine().device_tree().erase_property(disk.instance_id, os::devpkey::kPdoName);
  record.path = disk.interface_path;
  // A missing PDO name property gives -22 and leaves pdo_name empty.
  EXPECT_EQ(get_pdo_name(record), -22);
  EXPECT_TRUE(record.pdo_name.empty());
  EXPECT_TRUE(log.contains(err, "SetupDiGetDeviceProperty failed: 1168"));
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
}

TEST_F(DeviceLookup, ScsiDiskByWwid) {
  std::string path;
  ASSERT_EQ(scsi_get_path_by_wwid("eui.1E5A0000000000D2", path), 0);
  EXPECT_EQ(path, disk_path("data"));
  // A successful match logs the path and WWID at info level.
  EXPECT_TRUE(log.contains(info, "scsi_get_dev_wwid: " + disk_path("data") + ": eui.1E5A0000000000D2"));
  // NVMe disks are not searched; nor is a WWID nobody has.
  EXPECT_EQ(scsi_get_path_by_wwid("eui.1E5A0000000000F1", path), -2);
  EXPECT_EQ(scsi_get_path_by_wwid("naa.0", path), -2);
}

}  // namespace
}  // namespace vorna
