// The driver calls of the simulated device tree: the compatible drivers of a
// device, their detail, and installing one of them.
#include <algorithm>
#include <cstring>
#include <span>

#include "vornaserver/platform/byte_layout.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/wide_bytes.h"
#include "vornaserver/sim/windows/sim_device_tree.h"
#include "vornaserver/sim/windows/sim_last_error.h"

namespace vorna::sim {
namespace {

namespace err = os::err;
namespace detail = os::driver_detail;

// A NUL-terminated UTF-16 text in a field of `chars` characters (cut to fit).
void put_text(std::uint8_t* at, std::string_view utf8, DWord chars) {
  // Converts to UTF-16 and cuts the text to chars - 1 characters so the NUL always fits, then
  // writes only the text and its NUL; with chars 4, "abcdef" becomes "abc" plus NUL, 8 bytes, and
  // the rest of the field is left as it was.
  os::WString text = os::to_wide(utf8);
  if (text.size() >= chars) text.resize(chars - 1);
  text.push_back(u'\0');
  os::wide_to_le_bytes(text, std::span(at, 2 * text.size()));
}

// The hardware id and compatible ids as one list of texts ended by an extra NUL.
os::WString hardware_id_list(const SimDriverSpec& driver) {
  // Each id is followed by its own NUL and the list by one more; ids {"A", "BC"} give "A\0BC\0\0",
  // 6 characters.
  os::WString list;
  for (const auto& id : driver.hardware_ids) {
    list += os::to_wide(id);
    list.push_back(u'\0');
  }
  // With no ids the list is two NULs, so it still reads as an empty double-NUL list.
  if (driver.hardware_ids.empty()) list.push_back(u'\0');
  list.push_back(u'\0');
  return list;
}

// Only the compatible and class driver types are accepted; any other value fails as an invalid
// parameter.
bool known_driver_type(DWord type) {
  return type == os::spdit::kCompatDriver || type == os::spdit::kClassDriver;
}

}  // namespace

// Keeps the part after the last backslash: "C:\x\a.inf" gives "a.inf", and a path with no
// backslash is returned whole.
std::string inf_file_name(const SimDriverSpec& driver) {
  const auto slash = driver.inf_path.find_last_of('\\');
  return slash == std::string::npos ? driver.inf_path : driver.inf_path.substr(slash + 1);
}

// The driver's description becomes both the driver and the device description, and the INF path
// property holds only the file name.
void apply_driver_properties(SimDeviceSpec& spec, const SimDriverSpec& driver) {
  spec.properties[os::devpkey::kDriverDesc] = PropertyValue::string(driver.description);
  spec.properties[os::devpkey::kDeviceDesc] = PropertyValue::string(driver.description);
  spec.properties[os::devpkey::kDriverInfPath] = PropertyValue::string(inf_file_name(driver));
}

// The device must be a member of the set and still exist in the tree; either miss sets
// kNoSuchDevinst and returns null, so callers just return false.
SimDeviceTree::Device* SimDeviceTree::device_in_set(Set& set, DWord dev_inst) {
  if (std::find(set.devices.begin(), set.devices.end(), dev_inst) == set.devices.end()) {
    fail_with(os::err::kNoSuchDevinst);
    return nullptr;
  }
  Device* d = find_device(dev_inst);
  if (d == nullptr) fail_with(os::err::kNoSuchDevinst);
  return d;
}

// `reserved` is the 1-based index that enum_driver_info hands out (index + 1). It is rejected when
// it is 0 or past the end, or when no compatible list was built for this device in this set; with
// 3 drivers, reserved 3 picks entry 2 and reserved 4 fails.
const SimDriverSpec* SimDeviceTree::listed_driver(const Set& set, const Device& device,
                                                  std::uint64_t reserved) {
  if (!set.driver_lists.contains(device.dev_inst) || reserved == 0 ||
      reserved > device.spec.compatible_drivers.size()) {
    fail_with(err::kInvalidParameter);
    return nullptr;
  }
  return &device.spec.compatible_drivers[reserved - 1];
}

bool SimDeviceTree::build_driver_info_list(os::DevInfoSet set, const os::DevInfoData& device,
                                           DWord driver_type) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (!known_driver_type(driver_type)) return fail_with(err::kInvalidParameter);
  // A scripted failure applies only after the handle and driver type have been validated.
  if (injected_failure(DeviceTreeCall::kBuildDriverInfoList)) return false;
  Device* d = device_in_set(*s, device.dev_inst);
  if (d == nullptr) return false;
  // Only the compatible type records a list; a class-driver request succeeds but records nothing,
  // so enumeration later finds no items.
  if (driver_type == os::spdit::kCompatDriver) s->driver_lists.insert(d->dev_inst);
  return succeed();
}

bool SimDeviceTree::enum_driver_info(os::DevInfoSet set, const os::DevInfoData& device,
                                     DWord driver_type, DWord index,
                                     os::DriverInfoData* driver) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (driver == nullptr) return fail_with(err::kInvalidParameter);
  if (injected_failure(DeviceTreeCall::kEnumDriverInfo)) return false;
  Device* d = device_in_set(*s, device.dev_inst);
  if (d == nullptr) return false;
  const bool listed =
      driver_type == os::spdit::kCompatDriver && s->driver_lists.contains(d->dev_inst);
  // Asking for an unbuilt list, or an index past the end, reports kNoMoreItems, which ends a
  // caller's enumeration loop rather than raising an error.
  if (!listed || index >= d->spec.compatible_drivers.size()) return fail_with(err::kNoMoreItems);
  // The reserved field gets index + 1 so that 0 never names a driver; listed_driver maps it back.
  const auto& spec = d->spec.compatible_drivers[index];
  *driver = os::DriverInfoData{os::spdit::kCompatDriver, os::to_wide(spec.description),
                               os::to_wide(spec.manufacturer), os::to_wide(spec.provider), 0,
                               index + 1};
  return succeed();
}

bool SimDeviceTree::get_driver_info_detail(os::DevInfoSet set, const os::DevInfoData& device,
                                           const os::DriverInfoData& driver, void* buffer,
                                           DWord buffer_size, DWord* required_size) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (injected_failure(DeviceTreeCall::kGetDriverInfoDetail)) return false;
  Device* d = device_in_set(*s, device.dev_inst);
  if (d == nullptr) return false;
  const SimDriverSpec* spec = listed_driver(*s, *d, driver.reserved);
  if (spec == nullptr) return false;

  const os::WString ids = hardware_id_list(*spec);
  // The fixed part up to the id list plus 2 bytes per UTF-16 character of the list; for
  // "A\0BC\0\0" that is kHardwareIdOffset + 12.
  const DWord required = detail::kHardwareIdOffset + static_cast<DWord>(2 * ids.size());
  // Reported before any buffer check, so a size query with no buffer still learns it.
  if (required_size != nullptr) *required_size = required;
  if (buffer == nullptr) {
    // A null buffer with size 0 is the size query and gets kInsufficientBuffer; null with a
    // nonzero size is a bad buffer.
    return fail_with(buffer_size == 0 ? err::kInsufficientBuffer : os::err::kInvalidUserBuffer);
  }
  if (buffer_size < detail::kFixedSize) return fail_with(os::err::kInvalidUserBuffer);
  std::uint32_t size_field = 0;
  std::memcpy(&size_field, buffer, 4);
  // The caller must have set the leading 4-byte size field to kFixedSize; memcpy reads it without
  // assuming alignment.
  if (size_field != detail::kFixedSize) return fail_with(os::err::kInvalidUserBuffer);

  // The fixed part is filled even when the id list does not fit, as on the host.
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Zeroes everything after the size field up to the id list.
  std::memset(out + 4, 0, detail::kHardwareIdOffset - 4);
  // Characters of the first id plus its NUL, or 1 for the lone NUL of an empty list.
  const auto first_id_chars =
      spec->hardware_ids.empty() ? 1 : static_cast<DWord>(os::to_wide(spec->hardware_ids[0]).size() + 1);
  // Offset and length, in characters, of the compatible ids that follow the first id; 0 for both
  // with fewer than two ids. For "A\0BC\0\0": offset 2, length 6 - 2 = 4.
  layout::store_le(out + detail::kCompatIdsOffsetOffset,
                   spec->hardware_ids.size() > 1 ? first_id_chars : 0, 4);
  layout::store_le(out + detail::kCompatIdsLengthOffset,
                   spec->hardware_ids.size() > 1 ? static_cast<DWord>(ids.size()) - first_id_chars : 0,
                   4);
  put_text(out + detail::kSectionNameOffset, spec->section, detail::kSectionNameChars);
  put_text(out + detail::kInfFileNameOffset, spec->inf_path, detail::kInfFileNameChars);
  put_text(out + detail::kDescriptionOffset, spec->description, detail::kDescriptionChars);
  // The fixed part is already written here; only the id list is withheld when it does not fit.
  if (buffer_size < required) return fail_with(err::kInsufficientBuffer);
  os::wide_to_le_bytes(ids, std::span(out + detail::kHardwareIdOffset, 2 * ids.size()));
  return succeed();
}

bool SimDeviceTree::destroy_driver_info_list(os::DevInfoSet set, const os::DevInfoData& device,
                                             DWord driver_type) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (!known_driver_type(driver_type)) return fail_with(err::kInvalidParameter);
  // The device is not checked against the set, and an absent entry still succeeds; either known
  // type removes the recorded list.
  s->driver_lists.erase(device.dev_inst);
  return succeed();
}

bool SimDeviceTree::install_device(os::DevInfoSet set, const os::DevInfoData& device,
                                   const os::DriverInfoData* driver, DWord flags,
                                   bool* need_reboot) {
  // The chosen driver, installer and instance id are copied under the lock so they stay usable
  // after the lock is dropped for the installer.
  SimDriverSpec chosen;
  DriverInstaller installer;
  std::string instance_id;
  {
    std::lock_guard lock(mutex_);
    Set* s = find_set(set);
    if (s == nullptr) return fail_with(err::kInvalidHandle);
    // kForce is the only flag accepted.
    if ((flags & ~os::diid::kForce) != 0) return fail_with(os::err::kInvalidFlags);
    if (driver == nullptr) return fail_with(os::err::kNoDriverSelected);
    if (injected_failure(DeviceTreeCall::kInstallDevice)) return false;
    Device* d = device_in_set(*s, device.dev_inst);
    if (d == nullptr) return false;
    const SimDriverSpec* spec = listed_driver(*s, *d, driver->reserved);
    if (spec == nullptr) return false;
    chosen = *spec;
    installer = d->spec.on_install;
    instance_id = d->spec.instance_id;
  }
  // The owner reshapes the device outside the tree's lock: it adds and
  // removes devices and interfaces through the tree.
  if (installer) {
    const DWord error = installer(chosen);
    // An installer error becomes the last error; no properties change and nothing is logged.
    if (error != err::kSuccess) return fail_with(error);
  }
  {
    std::lock_guard lock(mutex_);
    // The device is found again by instance id because the installer may have removed or replaced
    // it; when it is gone the properties are skipped but the install is still logged.
    if (Device* d = find_device(instance_id)) apply_driver_properties(d->spec, chosen);
    installs_.emplace_back(instance_id, chosen.description);
  }
  // The reboot answer comes from the driver's spec, not from the installer.
  if (need_reboot != nullptr) *need_reboot = chosen.needs_reboot;
  return succeed();
}

// Replaces the callback install_device runs for this device; an unknown instance id returns false
// without setting a last error.
bool SimDeviceTree::set_driver_installer(std::string_view instance_id,
                                         DriverInstaller installer) {
  std::lock_guard lock(mutex_);
  Device* d = find_device(instance_id);
  if (d == nullptr) return false;
  d->spec.on_install = std::move(installer);
  return true;
}

// A copy, taken under the lock, of (instance id, driver description) pairs in install order.
std::vector<std::pair<std::string, std::string>> SimDeviceTree::install_log() const {
  std::lock_guard lock(mutex_);
  return installs_;
}

}  // namespace vorna::sim
