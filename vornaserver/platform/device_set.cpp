/*
 * Wraps a device-information set handle. The constructors create it empty or filled with the
 * present devices of an interface class, and record the Windows error when creation fails; the
 * destructor frees only a valid handle. Lookups add devices to the set by interface path or by
 * instance id. string_property and interface_path read into heap buffers and convert little-endian
 * UTF-16 bytes. for_each_interface_path enumerates the devices and passes the path of each
 * accepted one to a visitor. Device-tree calls go through os::devices().
 */
#include "vornaserver/platform/device_set.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <new>
#include <cstring>
#include <span>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna {

DeviceSet::DeviceSet() : set_(os::devices().create_device_info_list()) {
  // The error is captured at once, so that later open calls can log why the set is not there.
  if (!valid()) create_error_ = os::get_last_error();
}

DeviceSet::DeviceSet(const os::Guid& interface_class)
    : set_(os::devices().get_class_devs(&interface_class,
                                        os::digcf::kPresent | os::digcf::kDeviceInterface)) {
  if (!valid()) create_error_ = os::get_last_error();
}

DeviceSet::~DeviceSet() {
  if (valid()) os::devices().destroy_device_info_list(set_);
}

int DeviceSet::open_interface_device(const std::string& path, os::DevInfoData* device) {
  if (!valid()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", create_error_);
    return -os::kENOENT;
  }
  os::DeviceInterfaceData iface;
  if (!os::devices().open_device_interface(set_, os::to_wide(path), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", os::get_last_error());
    return -os::kENOENT;
  }
  // Asked without a buffer only for the device; the missing buffer is expected.
  if (!os::devices().get_device_interface_detail(set_, iface, nullptr, 0, nullptr, device) &&
      os::get_last_error() != os::err::kInsufficientBuffer) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  return 0;
}

int DeviceSet::open_device(os::WStringView instance_id, os::DevInfoData* device) {
  if (!valid()) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", create_error_);
    return -os::kENOENT;
  }
  if (!os::devices().open_device_info(set_, instance_id, 0, device)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", os::get_last_error());
    return -os::kENOENT;
  }
  return 0;
}

bool DeviceSet::string_property(const os::DevInfoData& device, const os::DevPropKey& key,
                                os::DWord buffer_size, os::WString& text) {
  // With nothrow and zero-fill, a failed allocation becomes a false return with kNotEnoughMemory,
  // and the zero fill ends the text at the first unused unit.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[buffer_size]());
  if (!buffer) {
    os::set_last_error(os::err::kNotEnoughMemory);
    return false;
  }
  os::DevPropType type = 0;
  if (!os::devices().get_device_property(set_, device, key, &type, buffer.get(), buffer_size,
                                         nullptr, 0)) {
    return false;
  }
  const std::span<const std::uint8_t> bytes(buffer.get(), buffer_size);
  text = os::wide_from_le_bytes(bytes);
  // With a 512-byte buffer a text passes only up to 255 units (2*255+2 = 512), which leaves room
  // for its terminator.
  if (type != os::devprop_type::kString || 2 * text.size() + 2 > buffer_size) {
    os::set_last_error(os::err::kInvalidData);
    return false;
  }
  return true;
}

bool DeviceSet::interface_path(const os::DeviceInterfaceData& iface, std::string& path) {
  os::DWord required = 0;
  // This sizing query is made only to fill `required`; a size at or below the path offset means
  // there is no path.
  os::devices().get_device_interface_detail(set_, iface, nullptr, 0, &required, nullptr);
  if (required <= os::kInterfaceDetailPathOffset) return false;
  // A spare terminator beyond what the tree asks for, so the path always ends.
  const os::DWord size = required + 4;
  std::unique_ptr<std::uint8_t[]> detail(new (std::nothrow) std::uint8_t[size]());
  if (!detail) {
    spdlog::error("Failed to alloc memory for detailed interface data");
    os::set_last_error(os::err::kNotEnoughMemory);
    return false;
  }
  const std::uint32_t fixed = os::kInterfaceDetailFixedSize;
  // The detail's leading size field must hold the size of the fixed part, not the size of the
  // buffer.
  std::memcpy(detail.get(), &fixed, sizeof(fixed));
  if (!os::devices().get_device_interface_detail(set_, iface, detail.get(), size, nullptr,
                                                 nullptr)) {
    return false;
  }
  // The path bytes run from the path offset to the end of the buffer, including the extra zeros.
  path = os::to_utf8(os::wide_from_le_bytes(std::span<const std::uint8_t>(
      detail.get() + os::kInterfaceDetailPathOffset, size - os::kInterfaceDetailPathOffset)));
  return true;
}

void DeviceSet::for_each_interface_path(
    const os::Guid& interface_class, bool skip_inactive,
    const std::function<bool(const os::DevInfoData&)>& take_device,
    const std::function<bool(const std::string&)>& visit) {
  os::DevInfoData device;
  // The enumeration ends at the first index the set does not return.
  for (os::DWord index = 0; os::devices().enum_device_info(set_, index, &device); ++index) {
    if (!take_device(device)) continue;
    os::DeviceInterfaceData iface;
    // Index 0 means only the first interface of the class is taken for each device.
    if (!os::devices().enum_device_interfaces(set_, &device, interface_class, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (skip_inactive && (iface.flags & os::spint::kActive) == 0) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    std::string path;
    if (!interface_path(iface, path)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    // A false from visit stops the whole walk, unlike a skipped device.
    if (!visit(path)) return;
  }
}

}  // namespace vorna
