// The simulated machine's device tree: the DeviceTree seam over the devices
// the parts of the machine register (the kernel driver's adapter, NVMe
// controllers, disks, slots). Each device has an instance id, a parent, typed
// properties and device interfaces; an interface's device path opens, through
// the handle table, whatever object its owner gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_handles.h"

namespace vorna::sim {

// A typed property value as the host stores it: strings are NUL-terminated
// UTF-16, a string list is a sequence of those ended by one more NUL.
struct PropertyValue {
  os::DevPropType type = os::devprop_type::kEmpty;
  std::vector<std::uint8_t> bytes;

  static PropertyValue string(std::string_view utf8);
  static PropertyValue string_list(const std::vector<std::string>& utf8_items);
  static PropertyValue uint32(std::uint32_t value);
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

// Opens the object behind a device path; see DeviceNamespace for `error`.
using DeviceOpener = DeviceNamespace;

struct SimInterfaceSpec {
  os::Guid interface_class;
  std::string path;  // "\\?\..." as the host reports it
  bool active = true;
  // What the path opens; without one the path opens an object that answers no
  // request (error 1), as a device whose driver offers none.
  DeviceOpener opener;
};

// A driver a device can be bound to.
struct SimDriverSpec {
  std::string description;   // "Vorna NVMe Controller"
  std::string inf_path;      // "C:\Windows\INF\stornvme.inf"
  std::string manufacturer;
  std::string provider;
  std::string section;       // the INF's install section
  std::vector<std::string> hardware_ids;  // the first is the hardware id, the others compatible ids
  bool needs_reboot = false;  // installing it finishes only at the next start
};

// Runs when a driver is installed on a device, before the device's driver
// properties change: the device's owner reshapes what the device shows.
// Returns 0, or the Windows error that makes the installation fail.
using DriverInstaller = std::function<DWord(const SimDriverSpec& driver)>;

struct SimDeviceSpec {
  std::string instance_id;
  std::string parent;  // the parent's instance id; empty for a root device
  os::Guid setup_class;
  bool present = true;
  std::map<os::DevPropKey, PropertyValue> properties;
  std::vector<SimInterfaceSpec> interfaces;
  // The drivers compatible with the device, and what installing one does.
  std::vector<SimDriverSpec> compatible_drivers;
  DriverInstaller on_install;
};

// The device-tree calls that fault injection can make fail.
enum class DeviceTreeCall {
  kGetClassDevs,
  kCreateDeviceInfoList,
  kEnumDeviceInfo,
  kEnumDeviceInterfaces,
  kGetDeviceInterfaceDetail,
  kOpenDeviceInterface,
  kOpenDeviceInfo,
  kGetDeviceProperty,
  kBuildDriverInfoList,
  kEnumDriverInfo,
  kGetDriverInfoDetail,
  kInstallDevice,
};

// The device-tree calls by the names control lines give them.
inline constexpr FaultName<DeviceTreeCall> kDeviceTreeFaultNames[] = {
    {"get_class_devs", DeviceTreeCall::kGetClassDevs},
    {"create_device_info_list", DeviceTreeCall::kCreateDeviceInfoList},
    {"enum_device_info", DeviceTreeCall::kEnumDeviceInfo},
    {"enum_device_interfaces", DeviceTreeCall::kEnumDeviceInterfaces},
    {"get_device_interface_detail", DeviceTreeCall::kGetDeviceInterfaceDetail},
    {"open_device_interface", DeviceTreeCall::kOpenDeviceInterface},
    {"open_device_info", DeviceTreeCall::kOpenDeviceInfo},
    {"get_device_property", DeviceTreeCall::kGetDeviceProperty},
    {"build_driver_info_list", DeviceTreeCall::kBuildDriverInfoList},
    {"enum_driver_info", DeviceTreeCall::kEnumDriverInfo},
    {"get_driver_info_detail", DeviceTreeCall::kGetDriverInfoDetail},
    {"install_device", DeviceTreeCall::kInstallDevice},
};

class SimDeviceTree final : public os::DeviceTree {
 public:
  // --- the seam ---
  os::DevInfoSet get_class_devs(const os::Guid* class_guid, DWord flags) override;
  os::DevInfoSet create_device_info_list() override;
  bool destroy_device_info_list(os::DevInfoSet set) override;
  bool enum_device_info(os::DevInfoSet set, DWord index, os::DevInfoData* device) override;
  bool enum_device_interfaces(os::DevInfoSet set, const os::DevInfoData* device,
                              const os::Guid& interface_class, DWord member_index,
                              os::DeviceInterfaceData* iface) override;
  bool get_device_interface_detail(os::DevInfoSet set, const os::DeviceInterfaceData& iface,
                                   void* detail, DWord detail_size, DWord* required_size,
                                   os::DevInfoData* device) override;
  bool open_device_interface(os::DevInfoSet set, os::WStringView device_path, DWord flags,
                             os::DeviceInterfaceData* iface) override;
  bool delete_device_interface_data(os::DevInfoSet set,
                                    const os::DeviceInterfaceData& iface) override;
  bool open_device_info(os::DevInfoSet set, os::WStringView instance_id, DWord flags,
                        os::DevInfoData* device) override;
  bool get_device_property(os::DevInfoSet set, const os::DevInfoData& device,
                           const os::DevPropKey& key, os::DevPropType* type, void* buffer,
                           DWord buffer_size, DWord* required_size, DWord flags) override;
  bool build_driver_info_list(os::DevInfoSet set, const os::DevInfoData& device,
                              DWord driver_type) override;
  bool enum_driver_info(os::DevInfoSet set, const os::DevInfoData& device, DWord driver_type,
                        DWord index, os::DriverInfoData* driver) override;
  bool get_driver_info_detail(os::DevInfoSet set, const os::DevInfoData& device,
                              const os::DriverInfoData& driver, void* detail, DWord detail_size,
                              DWord* required_size) override;
  bool destroy_driver_info_list(os::DevInfoSet set, const os::DevInfoData& device,
                                DWord driver_type) override;
  bool install_device(os::DevInfoSet set, const os::DevInfoData& device,
                      const os::DriverInfoData* driver, DWord flags, bool* need_reboot) override;

  // --- for the parts of the machine ---
  // Adds a device (devices enumerate in the order they were added). Fails when
  // the instance id or an interface path is taken already.
  bool add_device(SimDeviceSpec spec, std::string* error = nullptr);
  // Takes a device and its interfaces out of the tree; sets holding it see it
  // gone (their property reads fail with kNoSuchDevinst).
  bool remove_device(std::string_view instance_id);
  bool set_present(std::string_view instance_id, bool present);
  bool set_property(std::string_view instance_id, const os::DevPropKey& key, PropertyValue value);
  bool erase_property(std::string_view instance_id, const os::DevPropKey& key);
  bool add_interface(std::string_view instance_id, SimInterfaceSpec spec,
                     std::string* error = nullptr);
  bool remove_interface(std::string_view path);
  bool set_interface_active(std::string_view path, bool active);

  bool has_device(std::string_view instance_id) const;
  // The property as stored (instance id and parent are answered too).
  std::optional<PropertyValue> property(std::string_view instance_id,
                                        const os::DevPropKey& key) const;
  // The instance id of the device exposing the interface at `path`.
  std::optional<std::string> device_of_interface(std::string_view path) const;
  // The devices whose property `key` holds `value`, in tree order.
  std::vector<std::string> find_devices(const os::DevPropKey& key,
                                        const PropertyValue& value) const;
  // Device-information sets still open (tests check that callers destroy theirs).
  size_t open_set_count() const;
  // Replaces what installing a driver on the device does.
  bool set_driver_installer(std::string_view instance_id, DriverInstaller installer);
  // Every driver installed, in order: the device's instance id and the driver's description.
  std::vector<std::pair<std::string, std::string>> install_log() const;

  // The handle table's resolver for interface paths: the path of an active
  // interface of a present device opens its object; any other known path
  // fails with 2, an unknown one is passed on.
  std::shared_ptr<SimObject> open_interface(const OpenRequest& request, DWord* error);

  // Fault injection: a call that a fault is due on fails with its Windows error.
  Faults<DeviceTreeCall, DWord>& faults() { return faults_; }

 private:
  struct Interface {
    std::uint64_t id = 0;
    SimInterfaceSpec spec;
  };
  struct Device {
    DWord dev_inst = 0;
    SimDeviceSpec spec;  // its interfaces live in `interfaces`
    std::vector<Interface> interfaces;
  };
  struct Set {
    std::vector<DWord> devices;                 // in enumeration order
    std::vector<std::uint64_t> opened;          // interfaces opened into the set
    std::set<DWord> driver_lists;               // devices whose compatible drivers were listed
  };

  bool injected_failure(DeviceTreeCall call);
  Set* find_set(os::DevInfoSet set);
  Device* find_device(DWord dev_inst);
  const Device* find_device(DWord dev_inst) const;
  Device* find_device(std::string_view instance_id);
  const Device* find_device(std::string_view instance_id) const;
  std::pair<Device*, Interface*> find_interface(std::uint64_t id);
  std::pair<Device*, Interface*> find_interface(std::string_view path);
  bool path_taken(std::string_view path) const;
  static os::DevInfoData info_of(const Device& device);
  static os::DeviceInterfaceData data_of(const Device& device, const Interface& iface);
  std::optional<PropertyValue> property_of(const Device& device, const os::DevPropKey& key) const;
  // The device of a set with its built driver list, and the listed driver
  // `reserved` names; sets the last error and answers null when there is none.
  Device* device_in_set(Set& set, DWord dev_inst);
  const SimDriverSpec* listed_driver(const Set& set, const Device& device, std::uint64_t reserved);

  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::map<os::DevInfoSet, Set> sets_;
  Faults<DeviceTreeCall, DWord> faults_;
  os::DevInfoSet next_set_ = 0x1000;
  DWord next_dev_inst_ = 1;
  std::uint64_t next_interface_id_ = 1;
  std::vector<std::pair<std::string, std::string>> installs_;
};

// What a device shows of the driver bound to it: DriverDesc and DeviceDesc
// (the driver's description) and DriverInfPath (the INF's file name).
void apply_driver_properties(SimDeviceSpec& spec, const SimDriverSpec& driver);
// The file name of the driver's INF ("stornvme.inf").
std::string inf_file_name(const SimDriverSpec& driver);

// Case-insensitive comparison of ASCII text, as the host compares device
// paths and instance ids.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vorna::sim
