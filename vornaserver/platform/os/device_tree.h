// The host's device tree as the device-installation interface presents it:
// device-information sets, the devices and device interfaces in them, and the
// typed properties of a device. The calls keep their Windows meaning: false
// (or kInvalidDevInfoSet) on failure with the reason in the calling thread's
// last error.
#pragma once

#include <cstdint>

#include "vornaserver/platform/os/driver_info.h"
#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// A device-information set (HDEVINFO): a snapshot of devices taken when the
// set was made, plus whatever is opened into it later.
using DevInfoSet = std::uint64_t;
inline constexpr DevInfoSet kInvalidDevInfoSet = ~DevInfoSet{0};

// One device of a set (SP_DEVINFO_DATA).
struct DevInfoData {
  Guid class_guid;         // the device's setup class
  DWord dev_inst = 0;      // the device's node number in the tree
  std::uint64_t reserved = 0;
};

// One device interface of a set (SP_DEVICE_INTERFACE_DATA).
struct DeviceInterfaceData {
  Guid interface_class;
  DWord flags = 0;  // spint::*
  std::uint64_t reserved = 0;
};

// A property key (DEVPROPKEY) and a property type (DEVPROPTYPE).
struct DevPropKey {
  Guid fmtid;
  DWord pid = 0;
  friend bool operator==(const DevPropKey&, const DevPropKey&) = default;
  friend auto operator<=>(const DevPropKey&, const DevPropKey&) = default;
};
using DevPropType = DWord;

// Flags of get_class_devs (DIGCF_*).
namespace digcf {
inline constexpr DWord kDefault = 0x1;
inline constexpr DWord kPresent = 0x2;
inline constexpr DWord kAllClasses = 0x4;
inline constexpr DWord kProfile = 0x8;
inline constexpr DWord kDeviceInterface = 0x10;
}  // namespace digcf

// Flags of an interface (SPINT_*).
namespace spint {
inline constexpr DWord kActive = 0x1;
inline constexpr DWord kDefault = 0x2;
inline constexpr DWord kRemoved = 0x4;
}  // namespace spint

// Property types (DEVPROP_TYPE_*).
namespace devprop_type {
inline constexpr DevPropType kEmpty = 0x0;
inline constexpr DevPropType kUint32 = 0x7;
inline constexpr DevPropType kGuid = 0xD;
inline constexpr DevPropType kBoolean = 0x11;
inline constexpr DevPropType kString = 0x12;
inline constexpr DevPropType kStringList = 0x2012;  // kString | DEVPROP_TYPEMOD_LIST
}  // namespace devprop_type

// The property keys the server reads (public values of the host's SDK).
namespace devpkey {
inline constexpr Guid kDeviceGroup{0xA45C254E, 0xDF1C, 0x4EFD,
                                   {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr Guid kDriverGroup{0xA8B865DD, 0x2E3D, 0x4094,
                                   {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
inline constexpr Guid kRelationsGroup{0x4340A6C5, 0x93FA, 0x4706,
                                      {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}};
inline constexpr Guid kInstanceGroup{0x78C34FC8, 0x104A, 0x4ACA,
                                     {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}};
inline constexpr Guid kNumaGroup{0x540B947E, 0x8B40, 0x45BC,
                                 {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}};

inline constexpr DevPropKey kDeviceDesc{kDeviceGroup, 2};      // string
inline constexpr DevPropKey kHardwareIds{kDeviceGroup, 3};     // string list
inline constexpr DevPropKey kCompatibleIds{kDeviceGroup, 4};   // string list
inline constexpr DevPropKey kFriendlyName{kDeviceGroup, 14};   // string
inline constexpr DevPropKey kLocationInfo{kDeviceGroup, 15};   // string
inline constexpr DevPropKey kPdoName{kDeviceGroup, 16};        // string
inline constexpr DevPropKey kDriverDesc{kDriverGroup, 4};      // string
inline constexpr DevPropKey kDriverInfPath{kDriverGroup, 5};   // string
inline constexpr DevPropKey kParent{kRelationsGroup, 8};       // string: the parent's instance id
inline constexpr DevPropKey kInstanceId{kInstanceGroup, 256};  // string
inline constexpr DevPropKey kNumaNode{kNumaGroup, 3};          // uint32
}  // namespace devpkey

// The interface classes the server enumerates.
namespace interface_class {
inline constexpr Guid kDisk{0x53F56307, 0xB6BF, 0x11D0,
                            {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr Guid kStoragePort{0x2ACCFE60, 0xC130, 0x11D2,
                                   {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
}  // namespace interface_class

// The interface detail (SP_DEVICE_INTERFACE_DETAIL_DATA_W) is a caller's
// buffer: a u32 size field that must hold kInterfaceDetailFixedSize, then the
// device path as NUL-terminated UTF-16 from kInterfaceDetailPathOffset on.
// The required size is kInterfaceDetailPathOffset + 2 * (path length + 1).
inline constexpr DWord kInterfaceDetailFixedSize = 8;
inline constexpr DWord kInterfaceDetailPathOffset = 4;

// Errors of the device-installation calls beside the common ones.
namespace err {
inline constexpr DWord kInvalidFlags = 1004;
inline constexpr DWord kInvalidUserBuffer = 1784;
inline constexpr DWord kNoSuchDevinst = 0xE000020Bu;
inline constexpr DWord kNoSuchDeviceInterface = 0xE0000225u;
}  // namespace err

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // SetupDiGetClassDevsW(class, no enumerator, no window, flags). With
  // digcf::kDeviceInterface `class_guid` is an interface class and the set
  // holds the devices exposing an interface of it; otherwise it is a setup
  // class (ignored with digcf::kAllClasses). digcf::kPresent leaves out
  // devices that are not present.
  virtual DevInfoSet get_class_devs(const Guid* class_guid, DWord flags) = 0;
  // SetupDiCreateDeviceInfoList(no class, no window): an empty set.
  virtual DevInfoSet create_device_info_list() = 0;
  virtual bool destroy_device_info_list(DevInfoSet set) = 0;

  // SetupDiEnumDeviceInfo: the index-th device of the set; kNoMoreItems past the end.
  virtual bool enum_device_info(DevInfoSet set, DWord index, DevInfoData* device) = 0;
  // SetupDiEnumDeviceInterfaces: the member_index-th interface of class
  // `interface_class`, of `device` when given, else of every device of the set.
  virtual bool enum_device_interfaces(DevInfoSet set, const DevInfoData* device,
                                      const Guid& interface_class, DWord member_index,
                                      DeviceInterfaceData* iface) = 0;
  // SetupDiGetDeviceInterfaceDetailW: writes the detail into `detail`
  // (see kInterfaceDetail*); `required_size` and `device` are filled even when
  // the buffer is missing or too small (the call then fails with 122).
  virtual bool get_device_interface_detail(DevInfoSet set, const DeviceInterfaceData& iface,
                                           void* detail, DWord detail_size,
                                           DWord* required_size, DevInfoData* device) = 0;
  // SetupDiOpenDeviceInterfaceW(set, path, flags): adds the interface named by
  // its device path (and its device) to the set.
  virtual bool open_device_interface(DevInfoSet set, WStringView device_path, DWord flags,
                                     DeviceInterfaceData* iface) = 0;
  // SetupDiDeleteDeviceInterfaceData.
  virtual bool delete_device_interface_data(DevInfoSet set, const DeviceInterfaceData& iface) = 0;
  // SetupDiOpenDeviceInfoW(set, instance id, no window, flags): adds the device
  // with that instance id to the set.
  virtual bool open_device_info(DevInfoSet set, WStringView instance_id, DWord flags,
                                DevInfoData* device) = 0;

  // SetupDiGetDevicePropertyW: the property's type and bytes (a string is
  // NUL-terminated UTF-16). A missing property fails with 1168, a small
  // buffer with 122; `type` and `required_size` are filled in both cases
  // where known.
  virtual bool get_device_property(DevInfoSet set, const DevInfoData& device,
                                   const DevPropKey& key, DevPropType* type, void* buffer,
                                   DWord buffer_size, DWord* required_size, DWord flags) = 0;

  // Drivers of a device (driver_info.h).
  // SetupDiBuildDriverInfoList: builds the device's list of drivers of `driver_type`.
  virtual bool build_driver_info_list(DevInfoSet set, const DevInfoData& device,
                                      DWord driver_type) = 0;
  // SetupDiEnumDriverInfoW: the index-th driver of the built list; kNoMoreItems past the end.
  virtual bool enum_driver_info(DevInfoSet set, const DevInfoData& device, DWord driver_type,
                                DWord index, DriverInfoData* driver) = 0;
  // SetupDiGetDriverInfoDetailW: writes the detail into `detail` (see
  // driver_detail); `required_size` is filled even when the buffer is missing
  // or too small (the call then fails with 122).
  virtual bool get_driver_info_detail(DevInfoSet set, const DevInfoData& device,
                                      const DriverInfoData& driver, void* detail,
                                      DWord detail_size, DWord* required_size) = 0;
  // SetupDiDestroyDriverInfoList.
  virtual bool destroy_driver_info_list(DevInfoSet set, const DevInfoData& device,
                                        DWord driver_type) = 0;
  // DiInstallDevice(no window, set, device, driver, flags, need_reboot): binds
  // the device to a driver of its built list; `need_reboot` tells whether
  // Windows finishes the change only at the next start.
  virtual bool install_device(DevInfoSet set, const DevInfoData& device,
                              const DriverInfoData* driver, DWord flags, bool* need_reboot) = 0;
};

}  // namespace vorna::os
