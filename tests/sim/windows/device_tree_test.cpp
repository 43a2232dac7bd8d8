/*
 * Tests the simulated device-setup seam against a machine built from kTreeYaml, which describes a
 * PCI parent, two storage-port adapters and a device marked not present. Each test builds a device
 * info set with get_class_devs or create_device_info_list, walks or opens devices and interfaces,
 * reads properties through read_string, and destroys the set. The checks cover enumeration order
 * and end-of-list errors, and the two-call sizing protocol for interface details and properties.
 * They also cover lookup by id or path in any letter case, removal after a snapshot, which
 * interfaces open as files, one-shot fault injection, and descriptions the machine refuses to
 * build from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using namespace os;

// Two storage-port adapters (one not present, one with an inactive
// interface), a disk below a slot, all from the description.
const char* const kTreeYaml = R"(
devices:
  - instance_id: 'PCI\VEN_8086&DEV_2030\3&0&18'
    properties:
      LocationInfo: 'PCI bus 0, device 3, function 0'
  - instance_id: 'PCI\VEN_1234&DEV_0001\4&1&0'
    parent: 'PCI\VEN_8086&DEV_2030\3&0&18'
    properties:
      DeviceDesc: 'Adapter One'
      NumaNode: 1
      HardwareIds: ['PCI\VEN_1234&DEV_0001', 'PCI\VEN_1234']
    interfaces:
      - class: storage_port
        path: '\\?\pci#ven_1234&dev_0001#4&1&0#{2accfe60-c130-11d2-b082-00a0c91efb8b}'
  - instance_id: 'ROOT\GONE\0000'
    present: false
    interfaces:
      - class: storage_port
        path: '\\?\root#gone#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}'
  - instance_id: 'PCI\VEN_1234&DEV_0002\4&1&1'
    properties:
      DeviceDesc: 'Adapter Two'
    interfaces:
      - class: storage_port
        path: '\\?\pci#ven_1234&dev_0002#4&1&1#{2accfe60-c130-11d2-b082-00a0c91efb8b}'
        active: false
      - class: disk
        path: '\\?\scsi#disk&ven_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'
)";

// Reads a string property into a 512-byte buffer and decodes it as UTF-16, stopping at the first
// NUL or at the size the call reported. A failed call or a non-string type returns the last error
// number in angle brackets, so tests can compare errors as text.
std::string read_string(DevInfoSet set, const DevInfoData& device, const DevPropKey& key) {
  std::vector<std::uint8_t> buffer(512);
  DevPropType type = 0;
  DWord required = 0;
  if (!devices().get_device_property(set, device, key, &type, buffer.data(),
                                     static_cast<DWord>(buffer.size()), &required, 0) ||
      type != devprop_type::kString) {
    return "<" + std::to_string(get_last_error()) + ">";
  }
  WString text;
  // The bound i + 1 < required keeps every byte pair inside the reported size. For "Adapter One"
  // required is 24, so at most 12 code units are read, and the terminator ends the loop first.
  for (DWord i = 0; i + 1 < required; i += 2) {
    // Low byte first: property bytes are little-endian UTF-16.
    const char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return to_utf8(text);
}

// Loads kTreeYaml after the base SetUp, so every test starts from the same tree.
class DeviceTreeTest : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    use_machine(kTreeYaml);
  }
};

TEST_F(DeviceTreeTest, InterfaceClassSetHoldsPresentDevicesInOrderWithTheirActiveFlags) {
  // With both flags the set holds only present devices that expose a storage_port interface.
  // ROOT\GONE is left out, and the two adapters come in the order they are described.
  const DevInfoSet set =
      devices().get_class_devs(&interface_class::kStoragePort, digcf::kPresent | digcf::kDeviceInterface);
  ASSERT_NE(set, kInvalidDevInfoSet);
  std::vector<std::string> descriptions;
  std::vector<DWord> flags;
  DevInfoData device;
  // The loop ends when enum_device_info fails; the check after the loop shows that this failure
  // sets kNoMoreItems.
  for (DWord i = 0; devices().enum_device_info(set, i, &device); ++i) {
    descriptions.push_back(read_string(set, device, devpkey::kDeviceDesc));
    DeviceInterfaceData iface;
    // Each adapter has exactly one storage_port interface, so index 0 succeeds and index 1 reports
    // the end of the list.
    ASSERT_TRUE(devices().enum_device_interfaces(set, &device, interface_class::kStoragePort, 0, &iface));
    flags.push_back(iface.flags);
    EXPECT_FALSE(devices().enum_device_interfaces(set, &device, interface_class::kStoragePort, 1, &iface));
    EXPECT_EQ(get_last_error(), err::kNoMoreItems);
  }
  EXPECT_EQ(get_last_error(), err::kNoMoreItems);
  EXPECT_EQ(descriptions, (std::vector<std::string>{"Adapter One", "Adapter Two"}));
  // Adapter One's interface has no active key and is reported active; Adapter Two's `active:
  // false` leaves its flags at 0.
  EXPECT_EQ(flags, (std::vector<DWord>{spint::kActive, 0}));
  EXPECT_TRUE(devices().destroy_device_info_list(set));
  // After the first destroy the handle no longer names a set, so a second destroy fails with
  // kInvalidHandle.
  EXPECT_FALSE(devices().destroy_device_info_list(set));
  EXPECT_EQ(get_last_error(), err::kInvalidHandle);
}

TEST_F(DeviceTreeTest, InterfaceDetailFollowsTheCallersBuffer) {
  const DevInfoSet set =
      devices().get_class_devs(&interface_class::kStoragePort, digcf::kPresent | digcf::kDeviceInterface);
  DeviceInterfaceData iface;
  // A null device enumerates across the whole set; index 0 is Adapter One's interface.
  ASSERT_TRUE(devices().enum_device_interfaces(set, nullptr, interface_class::kStoragePort, 0, &iface));
  const std::string path =
      "\\\\?\\pci#ven_1234&dev_0001#4&1&0#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  // The detail is a 4-byte size field followed by the UTF-16 path and its NUL. This path has 70
  // characters, so 4 + 2 * 71 = 146 bytes.
  const DWord expected_size = 4 + 2 * static_cast<DWord>(path.size() + 1);

  // Asked without a buffer: the size and the device, and error 122.
  DWord required = 0;
  DevInfoData device;
  // With no buffer the call fails with kInsufficientBuffer but still fills required and the owning
  // device, which can then be read.
  EXPECT_FALSE(devices().get_device_interface_detail(set, iface, nullptr, 0, &required, &device));
  EXPECT_EQ(get_last_error(), err::kInsufficientBuffer);
  EXPECT_EQ(required, expected_size);
  EXPECT_EQ(read_string(set, device, devpkey::kDeviceDesc), "Adapter One");

  // The 0xAA fill makes any byte the call leaves unwritten show up in the final path comparison.
  std::vector<std::uint8_t> buffer(expected_size, 0xAA);
  const std::uint32_t fixed = kInterfaceDetailFixedSize;
  // The first four bytes must hold kInterfaceDetailFixedSize. A buffer one byte short still fails
  // on size, and a wrong size field (6 below) is refused with kInvalidUserBuffer even when the
  // buffer is large enough.
  std::memcpy(buffer.data(), &fixed, 4);
  EXPECT_FALSE(devices().get_device_interface_detail(set, iface, buffer.data(), expected_size - 1,
                                                     &required, nullptr));
  EXPECT_EQ(get_last_error(), err::kInsufficientBuffer);

  const std::uint32_t wrong = 6;
  std::memcpy(buffer.data(), &wrong, 4);
  EXPECT_FALSE(devices().get_device_interface_detail(set, iface, buffer.data(), expected_size,
                                                     &required, nullptr));
  EXPECT_EQ(get_last_error(), err::kInvalidUserBuffer);

  std::memcpy(buffer.data(), &fixed, 4);
  ASSERT_TRUE(devices().get_device_interface_detail(set, iface, buffer.data(), expected_size,
                                                    &required, nullptr));
  WString got;
  // Decodes from byte 4 to the end of the buffer. Equality with the path plus one NUL shows all
  // 146 bytes were written and none of the fill is left.
  for (size_t i = 4; i + 1 < buffer.size(); i += 2) {
    got.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
  }
  EXPECT_EQ(got, to_wide(path) + u'\0');
  devices().destroy_device_info_list(set);
}

TEST_F(DeviceTreeTest, PropertiesKeepTheirTypesAndFailAsTheHostDoes) {
  // An empty set that open_device_info adds devices to by instance id.
  const DevInfoSet set = devices().create_device_info_list();
  DevInfoData device;
  // The lowercase id finds the device described in uppercase, so lookup by instance id ignores
  // letter case.
  ASSERT_TRUE(devices().open_device_info(set, u"pci\\ven_1234&dev_0001\\4&1&0", 0, &device));

  // Parent and instance id come from the tree rather than the properties map, and keep the case
  // they were described with.
  EXPECT_EQ(read_string(set, device, devpkey::kParent), "PCI\\VEN_8086&DEV_2030\\3&0&18");
  EXPECT_EQ(read_string(set, device, devpkey::kInstanceId), "PCI\\VEN_1234&DEV_0001\\4&1&0");

  DevPropType type = 0;
  DWord required = 0;
  std::uint8_t node[4] = {};
  // The YAML integer comes back as a 4-byte kUint32; only the low byte is checked.
  ASSERT_TRUE(devices().get_device_property(set, device, devpkey::kNumaNode, &type, node, 4, &required, 0));
  EXPECT_EQ(type, devprop_type::kUint32);
  EXPECT_EQ(node[0], 1);

  std::uint8_t ids[128] = {};
  ASSERT_TRUE(devices().get_device_property(set, device, devpkey::kHardwareIds, &type, ids, sizeof ids, &required, 0));
  EXPECT_EQ(type, devprop_type::kStringList);
  // 'PCI\VEN_1234&DEV_0001' has 21 characters and 'PCI\VEN_1234' has 12; with their terminators
  // and the list's final NUL that is 36 units, or 72 bytes.
  EXPECT_EQ(required, 2u * (21 + 1 + 12 + 1 + 1));  // two terminated items and the list's end

  // Too small a buffer: 122 with the size and type; a missing property: 1168.
  EXPECT_FALSE(devices().get_device_property(set, device, devpkey::kDeviceDesc, &type, ids, 4, &required, 0));
  EXPECT_EQ(get_last_error(), err::kInsufficientBuffer);
  // 'Adapter One' is 11 characters plus its terminator, 24 bytes, reported even though only 4
  // bytes were offered.
  EXPECT_EQ(required, 2u * (11 + 1));
  EXPECT_EQ(type, devprop_type::kString);
  EXPECT_FALSE(devices().get_device_property(set, device, devpkey::kFriendlyName, &type, ids, sizeof ids, &required, 0));
  EXPECT_EQ(get_last_error(), err::kNotFound);
  // Flags must be 0: a value of 1 is refused with kInvalidFlags even for a property that exists.
  EXPECT_FALSE(devices().get_device_property(set, device, devpkey::kDeviceDesc, &type, ids, sizeof ids, &required, 1));
  EXPECT_EQ(get_last_error(), err::kInvalidFlags);

  EXPECT_FALSE(devices().open_device_info(set, u"PCI\\NOPE", 0, &device));
  EXPECT_EQ(get_last_error(), err::kNoSuchDevinst);
  devices().destroy_device_info_list(set);
}

TEST_F(DeviceTreeTest, OpeningAnInterfaceByPathFindsItsDeviceInAnyLetterCase) {
  const DevInfoSet set = devices().create_device_info_list();
  DeviceInterfaceData iface;
  // The path is given in uppercase although it is described in lowercase; lookup by interface path
  // ignores letter case.
  ASSERT_TRUE(devices().open_device_interface(
      set, u"\\\\?\\PCI#VEN_1234&DEV_0002#4&1&1#{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}", 0, &iface));
  EXPECT_EQ(iface.flags, 0u);  // inactive
  DWord required = 0;
  DevInfoData device;
  // The buffer-less detail query is used here only to learn which device owns the interface.
  EXPECT_FALSE(devices().get_device_interface_detail(set, iface, nullptr, 0, &required, &device));
  EXPECT_EQ(get_last_error(), err::kInsufficientBuffer);
  EXPECT_EQ(read_string(set, device, devpkey::kDeviceDesc), "Adapter Two");
  // Removes only the interface entry; the set stays open until destroy_device_info_list.
  EXPECT_TRUE(devices().delete_device_interface_data(set, iface));
  EXPECT_FALSE(devices().open_device_interface(set, u"\\\\?\\nothing", 0, &iface));
  EXPECT_EQ(get_last_error(), err::kNoSuchDeviceInterface);
  devices().destroy_device_info_list(set);
  // The tree counts live sets, and destroying this test's one set brings the count back to zero.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
}

TEST_F(DeviceTreeTest, ADeviceRemovedAfterTheSnapshotCannotBeRead) {
  const DevInfoSet set =
      devices().get_class_devs(&interface_class::kStoragePort, digcf::kPresent | digcf::kDeviceInterface);
  // The removal comes after get_class_devs took its snapshot: the set still yields the device at
  // index 0, but reading its properties fails with kNoSuchDevinst.
  ASSERT_TRUE(machine().device_tree().remove_device("PCI\\VEN_1234&DEV_0001\\4&1&0"));
  DevInfoData device;
  ASSERT_TRUE(devices().enum_device_info(set, 0, &device));
  EXPECT_EQ(read_string(set, device, devpkey::kDeviceDesc), "<" + std::to_string(err::kNoSuchDevinst) + ">");
  devices().destroy_device_info_list(set);
}

TEST_F(DeviceTreeTest, OnlyActiveInterfacesOfPresentDevicesOpen) {
  struct Case {
    const char* path;
    bool opens;
    DWord error;
  };
  // The cases are an active interface (the uppercase prefix still matches), an inactive interface,
  // a device not present and an unknown path. All three failures report kFileNotFound.
  const Case cases[] = {
      {"\\\\?\\PCI#ven_1234&dev_0001#4&1&0#{2accfe60-c130-11d2-b082-00a0c91efb8b}", true, 0},
      {"\\\\?\\pci#ven_1234&dev_0002#4&1&1#{2accfe60-c130-11d2-b082-00a0c91efb8b}", false,
       err::kFileNotFound},
      {"\\\\?\\root#gone#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}", false, err::kFileNotFound},
      {"\\\\?\\unknown#path", false, err::kFileNotFound},
  };
  for (const auto& c : cases) {
    // Opening an interface path as a file is how a client reaches the adapter.
    const Handle h = io().create_file(c.path, access::kGenericRead | access::kGenericWrite,
                                      share::kRead | share::kWrite, disposition::kOpenExisting, 0);
    EXPECT_EQ(h != kInvalidHandle, c.opens) << c.path;
    if (h != kInvalidHandle) {
      // The adapter was described without a driver object: it answers no request.
      DWord returned = 0;
      EXPECT_FALSE(io().device_io_control(h, 0x4D038, nullptr, 0, nullptr, 0, &returned, nullptr));
      EXPECT_EQ(get_last_error(), err::kInvalidFunction);
      io().close_handle(h);
    } else {
      EXPECT_EQ(get_last_error(), c.error) << c.path;
    }
  }
}

TEST_F(DeviceTreeTest, InjectedFailuresHitTheNamedCallOnly) {
  // Arms exactly one failure of enum_device_interfaces with kGenFailure; get_class_devs is a
  // different call and succeeds.
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kEnumDeviceInterfaces, err::kGenFailure, 1);
  const DevInfoSet set =
      devices().get_class_devs(&interface_class::kStoragePort, digcf::kPresent | digcf::kDeviceInterface);
  ASSERT_NE(set, kInvalidDevInfoSet);
  DeviceInterfaceData iface;
  EXPECT_FALSE(devices().enum_device_interfaces(set, nullptr, interface_class::kStoragePort, 0, &iface));
  EXPECT_EQ(get_last_error(), err::kGenFailure);
  // The same call made again succeeds because the single armed failure has been used up.
  EXPECT_TRUE(devices().enum_device_interfaces(set, nullptr, interface_class::kStoragePort, 0, &iface));
  devices().destroy_device_info_list(set);
}

// Every YAML here parses as a description. The faults are found only by SimMachine::create, which
// returns null and names the reason in error.
TEST(DeviceTreeDescription, RefusesWhatItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"devices: {a: 1}", "a list of devices"},
      {"devices:\n  - instance_id: X\n    properties: {Colour: red}", "unknown property Colour"},
      {"devices:\n  - instance_id: X\n  - instance_id: x", "exists already"},
      {"devices:\n  - instance_id: X\n    interfaces: [{class: tape, path: p}]", "unknown interface class"},
  };
  for (const auto& [yaml, reason] : cases) {
    // A fresh TempDir for each case keeps state from carrying between attempts.
    test::TempDir root;
    std::string error;
    auto description = sim::MachineDescription::parse(yaml, &error);
    ASSERT_TRUE(description) << error;
    EXPECT_EQ(sim::SimMachine::create(*description, sim::SimOptions{root.path(), true}, &error), nullptr);
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorna
