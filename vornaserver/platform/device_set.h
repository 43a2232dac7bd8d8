// A device-information set of the device tree, destroyed when it goes, with
// the steps the lookups share: a device found by its interface path or by
// its instance id, and a string property read into a bounded buffer.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <functional>
#include <string>

#include "vornaserver/platform/os/device_tree.h"

namespace vorna {

class DeviceSet {
 public:
  // An empty set (SetupDiCreateDeviceInfoList).
  DeviceSet();
  // The present devices with an interface of `interface_class`.
  explicit DeviceSet(const os::Guid& interface_class);
  ~DeviceSet();
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;

  bool valid() const { return set_ != os::kInvalidDevInfoSet; }
  os::DevInfoSet get() const { return set_; }

  // Opens the interface at `path` into the set and finds its device. 0; -2
  // when the set could not be made or the interface does not open; -22 when
  // its device cannot be found. Each failure is logged with the Windows error.
  int open_interface_device(const std::string& path, os::DevInfoData* device);
  // Opens the device with `instance_id` into the set. 0, or -2 (logged).
  int open_device(os::WStringView instance_id, os::DevInfoData* device);

  // Reads a string property into a zero-filled buffer of `buffer_size` bytes.
  // False, with the reason in the last error, when it cannot be read, is not
  // a string or does not end within the buffer.
  bool string_property(const os::DevInfoData& device, const os::DevPropKey& key,
                       os::DWord buffer_size, os::WString& text);
  // The device path of an interface of the set (the interface detail). False
  // with the last error set when the detail cannot be read.
  bool interface_path(const os::DeviceInterfaceData& iface, std::string& path);

  // Walks the devices of the set in their order: for each one `take_device`
  // accepts, calls `visit` with the path of its first interface of
  // `interface_class` (inactive ones skipped when `skip_inactive`) until
  // `visit` returns false. A device whose interface cannot be read is logged
  // and passed over.
  void for_each_interface_path(const os::Guid& interface_class, bool skip_inactive,
                               const std::function<bool(const os::DevInfoData&)>& take_device,
                               const std::function<bool(const std::string&)>& visit);

 private:
  os::DevInfoSet set_;
  os::DWord create_error_ = 0;
};

}  // namespace vorna
