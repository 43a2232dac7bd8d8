/*
 * Simulates the setup-API device tree over devices_, where each device owns its interfaces, and
 * sets_, where each device-information set records dev_inst numbers and opened interface ids
 * rather than pointers. Every public call locks mutex_; the private lookups assume it is already
 * held. The seam calls follow one pattern: validate the set handle and arguments, consult fault
 * injection, answer from the tree, then record the last error through fail_with or succeed.
 * Because sets hold numbers, removing a device later makes it read as missing instead of leaving a
 * dangling reference. open_interface lets the handle table open objects by interface path.
 */
#include "vornaserver/sim/windows/sim_device_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/wide_bytes.h"
#include "vornaserver/sim/windows/sim_last_error.h"

namespace vorna::sim {
namespace {

namespace err = os::err;

// Devices without a setup class of their own belong to none (GUID_NULL).
constexpr os::Guid kNoClass{};

// Has no overrides, so an interface without an opener yields an object with only SimObject's own
// behaviour.
class DeviceWithoutRequests final : public SimObject {};

}  // namespace

// Lengths must match first; each byte is lowered through unsigned char, because passing a negative
// char to tolower is undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

PropertyValue PropertyValue::string(std::string_view utf8) {
  PropertyValue v{os::devprop_type::kString, {}};
  os::append_wide_terminated(v.bytes, os::to_wide(utf8));
  return v;
}

PropertyValue PropertyValue::string_list(const std::vector<std::string>& utf8_items) {
  PropertyValue v{os::devprop_type::kStringList, {}};
  for (const auto& item : utf8_items) os::append_wide_terminated(v.bytes, os::to_wide(item));
  // These two zero bytes are the extra UTF-16 NUL that ends the list; an empty list is just these
  // two bytes.
  v.bytes.push_back(0);
  v.bytes.push_back(0);
  return v;
}

PropertyValue PropertyValue::uint32(std::uint32_t value) {
  PropertyValue v{os::devprop_type::kUint32, {}};
  // Little-endian whatever the host order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) v.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return v;
}

// --- lookups (callers hold mutex_) ---

bool SimDeviceTree::injected_failure(DeviceTreeCall call) {
  // Takes one due fault for the call; when there is one, the last error is set and the caller
  // returns its failure value.
  const auto error = faults_.take(call);
  if (!error) return false;
  os::set_last_error(*error);
  return true;
}

SimDeviceTree::Set* SimDeviceTree::find_set(os::DevInfoSet set) {
  auto it = sets_.find(set);
  return it == sets_.end() ? nullptr : &it->second;
}

SimDeviceTree::Device* SimDeviceTree::find_device(DWord dev_inst) {
  // Linear search by number. The pointer stays valid only until devices_ changes, which is why
  // callers hold mutex_ and never keep it.
  for (auto& d : devices_) {
    if (d.dev_inst == dev_inst) return &d;
  }
  return nullptr;
}

const SimDeviceTree::Device* SimDeviceTree::find_device(DWord dev_inst) const {
  // Casts away const only to reuse the search; the result is handed back as const.
  return const_cast<SimDeviceTree*>(this)->find_device(dev_inst);
}

SimDeviceTree::Device* SimDeviceTree::find_device(std::string_view instance_id) {
  for (auto& d : devices_) {
    if (equal_ignoring_case(d.spec.instance_id, instance_id)) return &d;
  }
  return nullptr;
}

const SimDeviceTree::Device* SimDeviceTree::find_device(std::string_view instance_id) const {
  return const_cast<SimDeviceTree*>(this)->find_device(instance_id);
}

std::pair<SimDeviceTree::Device*, SimDeviceTree::Interface*> SimDeviceTree::find_interface(
    std::uint64_t id) {
  for (auto& d : devices_) {
    for (auto& i : d.interfaces) {
      // The id is what data_of places in DeviceInterfaceData, and ids are never reused, so data
      // from a removed interface finds nothing.
      if (i.id == id) return {&d, &i};
    }
  }
  return {nullptr, nullptr};
}

std::pair<SimDeviceTree::Device*, SimDeviceTree::Interface*> SimDeviceTree::find_interface(
    std::string_view path) {
  for (auto& d : devices_) {
    for (auto& i : d.interfaces) {
      if (equal_ignoring_case(i.spec.path, path)) return {&d, &i};
    }
  }
  return {nullptr, nullptr};
}

bool SimDeviceTree::path_taken(std::string_view path) const {
  return const_cast<SimDeviceTree*>(this)->find_interface(path).first != nullptr;
}

os::DevInfoData SimDeviceTree::info_of(const Device& device) {
  return os::DevInfoData{device.spec.setup_class, device.dev_inst, 0};
}

os::DeviceInterfaceData SimDeviceTree::data_of(const Device& device, const Interface& iface) {
  // An interface reports active only when its device is present too; a present=false device with
  // an active interface gives flags 0.
  const bool active = device.spec.present && iface.spec.active;
  return os::DeviceInterfaceData{iface.spec.interface_class, active ? os::spint::kActive : 0u,
                                 iface.id};
}

std::optional<PropertyValue> SimDeviceTree::property_of(const Device& device,
                                                        const os::DevPropKey& key) const {
  // Instance id and parent come from the spec rather than the property map, so entries stored
  // under those keys are shadowed; a root device, whose parent is empty, has no parent property.
  if (key == os::devpkey::kInstanceId) return PropertyValue::string(device.spec.instance_id);
  if (key == os::devpkey::kParent) {
    if (device.spec.parent.empty()) return std::nullopt;
    return PropertyValue::string(device.spec.parent);
  }
  auto it = device.spec.properties.find(key);
  if (it == device.spec.properties.end()) return std::nullopt;
  return it->second;
}

// --- the seam ---

os::DevInfoSet SimDeviceTree::get_class_devs(const os::Guid* class_guid, DWord flags) {
  std::lock_guard lock(mutex_);
  // Here the fault check comes before flag validation; the calls that take a set check their
  // handle first.
  if (injected_failure(DeviceTreeCall::kGetClassDevs)) return os::kInvalidDevInfoSet;
  constexpr DWord kKnown = os::digcf::kDefault | os::digcf::kPresent | os::digcf::kAllClasses |
                           os::digcf::kProfile | os::digcf::kDeviceInterface;
  // Any bit outside the known flags is refused.
  if ((flags & ~kKnown) != 0) {
    fail_with(os::err::kInvalidFlags);
    return os::kInvalidDevInfoSet;
  }
  const bool all = (flags & os::digcf::kAllClasses) != 0;
  const bool by_interface = (flags & os::digcf::kDeviceInterface) != 0;
  // A null class is allowed only with all-classes, which also guarantees *class_guid is safe to
  // read below.
  if (class_guid == nullptr && !all) {
    fail_with(err::kInvalidParameter);
    return os::kInvalidDevInfoSet;
  }
  Set set;
  for (const auto& d : devices_) {
    if ((flags & os::digcf::kPresent) && !d.spec.present) continue;
    // All-classes overrides both tests; otherwise membership is by any interface of the class or
    // by setup class.
    bool member = all;
    if (!member && by_interface) {
      member = std::any_of(d.interfaces.begin(), d.interfaces.end(), [&](const Interface& i) {
        return i.spec.interface_class == *class_guid;
      });
    } else if (!member) {
      member = d.spec.setup_class == *class_guid;
    }
    if (member) set.devices.push_back(d.dev_inst);
  }
  const os::DevInfoSet handle = next_set_;
  // Set handles step by 4 and are never reused: the first two sets are 0x1000 and 0x1004.
  next_set_ += 4;
  sets_.emplace(handle, std::move(set));
  succeed();
  return handle;
}

os::DevInfoSet SimDeviceTree::create_device_info_list() {
  std::lock_guard lock(mutex_);
  if (injected_failure(DeviceTreeCall::kCreateDeviceInfoList)) return os::kInvalidDevInfoSet;
  const os::DevInfoSet handle = next_set_;
  next_set_ += 4;
  sets_.emplace(handle, Set{});
  succeed();
  return handle;
}

bool SimDeviceTree::destroy_device_info_list(os::DevInfoSet set) {
  std::lock_guard lock(mutex_);
  if (sets_.erase(set) == 0) return fail_with(err::kInvalidHandle);
  return succeed();
}

bool SimDeviceTree::enum_device_info(os::DevInfoSet set, DWord index, os::DevInfoData* device) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (device == nullptr) return fail_with(err::kInvalidParameter);
  if (injected_failure(DeviceTreeCall::kEnumDeviceInfo)) return false;
  // An index past the end is the normal way an enumeration loop stops.
  if (index >= s->devices.size()) return fail_with(err::kNoMoreItems);
  const Device* d = find_device(s->devices[index]);
  // A device taken out of the tree after the snapshot still enumerates with
  // what the set recorded; reading its properties then fails.
  *device = d != nullptr ? info_of(*d) : os::DevInfoData{kNoClass, s->devices[index], 0};
  return succeed();
}

bool SimDeviceTree::enum_device_interfaces(os::DevInfoSet set, const os::DevInfoData* device,
                                           const os::Guid& interface_class, DWord member_index,
                                           os::DeviceInterfaceData* iface) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (iface == nullptr) return fail_with(err::kInvalidParameter);
  if (injected_failure(DeviceTreeCall::kEnumDeviceInterfaces)) return false;
  // A device outside the set is a different error from running out of interfaces.
  if (device != nullptr &&
      std::find(s->devices.begin(), s->devices.end(), device->dev_inst) == s->devices.end()) {
    return fail_with(os::err::kNoSuchDevinst);
  }
  // member_index counts matching interfaces across the set in set order, then in interface order:
  // with device A holding two matches and B one, index 2 is B's first.
  DWord seen = 0;
  for (DWord dev_inst : s->devices) {
    if (device != nullptr && dev_inst != device->dev_inst) continue;
    const Device* d = find_device(dev_inst);
    // Devices removed from the tree are skipped silently.
    if (d == nullptr) continue;
    for (const auto& i : d->interfaces) {
      if (i.spec.interface_class != interface_class) continue;
      if (seen++ == member_index) {
        *iface = data_of(*d, i);
        return succeed();
      }
    }
  }
  return fail_with(err::kNoMoreItems);
}

bool SimDeviceTree::get_device_interface_detail(os::DevInfoSet set,
                                                const os::DeviceInterfaceData& iface,
                                                void* detail, DWord detail_size,
                                                DWord* required_size, os::DevInfoData* device) {
  std::lock_guard lock(mutex_);
  if (find_set(set) == nullptr) return fail_with(err::kInvalidHandle);
  if (injected_failure(DeviceTreeCall::kGetDeviceInterfaceDetail)) return false;
  // reserved carries the interface id that data_of stored.
  auto [d, i] = find_interface(iface.reserved);
  if (i == nullptr) return fail_with(os::err::kNoSuchDeviceInterface);
  const os::WString path = os::to_wide(i->spec.path);
  const DWord required =
      os::kInterfaceDetailPathOffset + static_cast<DWord>(2 * (path.size() + 1));
  // Required size and device are written before any buffer check, so a first call with a null
  // buffer and size 0 learns the size from the insufficient-buffer failure.
  if (required_size != nullptr) *required_size = required;
  if (device != nullptr) *device = info_of(*d);
  if (detail == nullptr) {
    return fail_with(detail_size == 0 ? err::kInsufficientBuffer : os::err::kInvalidUserBuffer);
  }
  if (detail_size < os::kInterfaceDetailPathOffset) return fail_with(os::err::kInvalidUserBuffer);
  std::uint32_t size_field = 0;
  std::memcpy(&size_field, detail, 4);
  // The buffer's first four bytes must already hold the fixed detail size; any other value is
  // refused.
  if (size_field != os::kInterfaceDetailFixedSize) return fail_with(os::err::kInvalidUserBuffer);
  if (detail_size < required) return fail_with(err::kInsufficientBuffer);
  auto out = std::span(static_cast<std::uint8_t*>(detail), required)
                 .subspan(os::kInterfaceDetailPathOffset);
  os::wide_to_le_bytes(path + u'\0', out);
  return succeed();
}

bool SimDeviceTree::open_device_interface(os::DevInfoSet set, os::WStringView device_path,
                                          DWord flags, os::DeviceInterfaceData* iface) {
  constexpr DWord kNoAdd = 0x1;  // DIODI_NO_ADD
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if ((flags & ~kNoAdd) != 0) return fail_with(os::err::kInvalidFlags);
  if (injected_failure(DeviceTreeCall::kOpenDeviceInterface)) return false;
  auto [d, i] = find_interface(os::to_utf8(device_path));
  if (i == nullptr) return fail_with(os::err::kNoSuchDeviceInterface);
  // Opening an interface also brings its device into the set if it is missing.
  if (std::find(s->devices.begin(), s->devices.end(), d->dev_inst) == s->devices.end()) {
    s->devices.push_back(d->dev_inst);
  }
  // Without the no-add flag the interface is recorded once in opened; repeated opens do not
  // duplicate it.
  if ((flags & kNoAdd) == 0 &&
      std::find(s->opened.begin(), s->opened.end(), i->id) == s->opened.end()) {
    s->opened.push_back(i->id);
  }
  if (iface != nullptr) *iface = data_of(*d, *i);
  return succeed();
}

bool SimDeviceTree::delete_device_interface_data(os::DevInfoSet set,
                                                 const os::DeviceInterfaceData& iface) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  auto it = std::find(s->opened.begin(), s->opened.end(), iface.reserved);
  if (it == s->opened.end()) return fail_with(os::err::kNoSuchDeviceInterface);
  // Only the opened record goes away; the device stays in the set.
  s->opened.erase(it);
  return succeed();
}

bool SimDeviceTree::open_device_info(os::DevInfoSet set, os::WStringView instance_id,
                                     DWord flags, os::DevInfoData* device) {
  constexpr DWord kKnown = 0x2 | 0x4;  // DIOD_INHERIT_CLASSDRVS, DIOD_CANCEL_REMOVE
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if ((flags & ~kKnown) != 0) return fail_with(os::err::kInvalidFlags);
  if (injected_failure(DeviceTreeCall::kOpenDeviceInfo)) return false;
  // The instance id matches case-insensitively. The accepted flags change nothing beyond passing
  // validation.
  const Device* d = find_device(os::to_utf8(instance_id));
  if (d == nullptr) return fail_with(os::err::kNoSuchDevinst);
  if (std::find(s->devices.begin(), s->devices.end(), d->dev_inst) == s->devices.end()) {
    s->devices.push_back(d->dev_inst);
  }
  if (device != nullptr) *device = info_of(*d);
  return succeed();
}

bool SimDeviceTree::get_device_property(os::DevInfoSet set, const os::DevInfoData& device,
                                        const os::DevPropKey& key, os::DevPropType* type,
                                        void* buffer, DWord buffer_size, DWord* required_size,
                                        DWord flags) {
  std::lock_guard lock(mutex_);
  Set* s = find_set(set);
  if (s == nullptr) return fail_with(err::kInvalidHandle);
  if (flags != 0) return fail_with(os::err::kInvalidFlags);
  if (type == nullptr || (buffer == nullptr && buffer_size != 0)) {
    return fail_with(os::err::kInvalidUserBuffer);
  }
  if (injected_failure(DeviceTreeCall::kGetDeviceProperty)) return false;
  const Device* d = find_device(device.dev_inst);
  // The device must still be in the tree and also be part of this set.
  if (d == nullptr ||
      std::find(s->devices.begin(), s->devices.end(), device.dev_inst) == s->devices.end()) {
    return fail_with(os::err::kNoSuchDevinst);
  }
  const auto value = property_of(*d, key);
  if (!value) {
    *type = os::devprop_type::kEmpty;
    if (required_size != nullptr) *required_size = 0;
    return fail_with(err::kNotFound);
  }
  *type = value->type;
  const auto size = static_cast<DWord>(value->bytes.size());
  if (required_size != nullptr) *required_size = size;
  // Type and required size are already written, so the caller can retry with a larger buffer.
  if (buffer_size < size) return fail_with(err::kInsufficientBuffer);
  // A zero-size value succeeds even with a null buffer.
  if (size > 0) std::memcpy(buffer, value->bytes.data(), size);
  return succeed();
}

// --- for the parts of the machine ---

bool SimDeviceTree::add_device(SimDeviceSpec spec, std::string* error) {
  std::lock_guard lock(mutex_);
  auto refuse = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  if (spec.instance_id.empty()) return refuse("a device needs an instance id");
  // Instance ids are unique case-insensitively.
  if (find_device(spec.instance_id) != nullptr) {
    return refuse("device " + spec.instance_id + " exists already");
  }
  Device device;
  // The number is taken before the interface checks, so a refused device still uses up its
  // dev_inst and any interface ids already issued.
  device.dev_inst = next_dev_inst_++;
  for (auto& i : spec.interfaces) {
    // Paths must be unique both against the whole tree and among this spec's earlier interfaces.
    if (path_taken(i.path) ||
        std::any_of(device.interfaces.begin(), device.interfaces.end(),
                    [&](const Interface& other) { return equal_ignoring_case(other.spec.path, i.path); })) {
      return refuse("interface path " + i.path + " is taken already");
    }
    device.interfaces.push_back(Interface{next_interface_id_++, std::move(i)});
  }
  // The moved-from elements are dropped so the stored spec keeps no interfaces; they live only in
  // device.interfaces.
  spec.interfaces.clear();
  device.spec = std::move(spec);
  devices_.push_back(std::move(device));
  return true;
}

bool SimDeviceTree::remove_device(std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) {
    return equal_ignoring_case(d.spec.instance_id, instance_id);
  });
  if (it == devices_.end()) return false;
  // Later devices shift in the vector, but sets keep dev_inst numbers, so only reads of the
  // removed device fail.
  devices_.erase(it);
  return true;
}

bool SimDeviceTree::set_present(std::string_view instance_id, bool present) {
  std::lock_guard lock(mutex_);
  Device* d = find_device(instance_id);
  if (d == nullptr) return false;
  // Presence affects the present filter of get_class_devs, the active flag data_of reports and
  // whether open_interface succeeds.
  d->spec.present = present;
  return true;
}

bool SimDeviceTree::set_property(std::string_view instance_id, const os::DevPropKey& key,
                                 PropertyValue value) {
  std::lock_guard lock(mutex_);
  Device* d = find_device(instance_id);
  if (d == nullptr) return false;
  // Replaces any existing value; values stored under the instance-id or parent key are never read
  // back.
  d->spec.properties[key] = std::move(value);
  return true;
}

bool SimDeviceTree::erase_property(std::string_view instance_id, const os::DevPropKey& key) {
  std::lock_guard lock(mutex_);
  Device* d = find_device(instance_id);
  // Returns false both for an unknown device and for a key it does not have.
  return d != nullptr && d->spec.properties.erase(key) > 0;
}

bool SimDeviceTree::add_interface(std::string_view instance_id, SimInterfaceSpec spec,
                                  std::string* error) {
  std::lock_guard lock(mutex_);
  Device* d = find_device(instance_id);
  if (d == nullptr) {
    if (error) *error = "no device " + std::string(instance_id);
    return false;
  }
  // The path must be unused across the whole tree, compared case-insensitively.
  if (path_taken(spec.path)) {
    if (error) *error = "interface path " + spec.path + " is taken already";
    return false;
  }
  d->interfaces.push_back(Interface{next_interface_id_++, std::move(spec)});
  return true;
}

bool SimDeviceTree::remove_interface(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto [d, i] = find_interface(path);
  if (i == nullptr) return false;
  // The pointer difference gives the index that turns the Interface pointer into a vector
  // iterator.
  d->interfaces.erase(d->interfaces.begin() + (i - d->interfaces.data()));
  return true;
}

bool SimDeviceTree::set_interface_active(std::string_view path, bool active) {
  std::lock_guard lock(mutex_);
  auto [d, i] = find_interface(path);
  if (i == nullptr) return false;
  i->spec.active = active;
  return true;
}

bool SimDeviceTree::has_device(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  return find_device(instance_id) != nullptr;
}

std::optional<PropertyValue> SimDeviceTree::property(std::string_view instance_id,
                                                     const os::DevPropKey& key) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_device(instance_id);
  if (d == nullptr) return std::nullopt;
  return property_of(*d, key);
}

std::optional<std::string> SimDeviceTree::device_of_interface(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto [d, i] = const_cast<SimDeviceTree*>(this)->find_interface(path);
  if (d == nullptr) return std::nullopt;
  return d->spec.instance_id;
}

std::vector<std::string> SimDeviceTree::find_devices(const os::DevPropKey& key,
                                                     const PropertyValue& value) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& d : devices_) {
    const auto v = property_of(d, key);
    // The defaulted comparison checks type as well as bytes, so a string and a uint32 with the
    // same bytes differ.
    if (v && *v == value) found.push_back(d.spec.instance_id);
  }
  return found;
}

size_t SimDeviceTree::open_set_count() const {
  std::lock_guard lock(mutex_);
  return sets_.size();
}

std::shared_ptr<SimObject> SimDeviceTree::open_interface(const OpenRequest& request,
                                                         DWord* error) {
  DeviceOpener opener;
  {
    std::lock_guard lock(mutex_);
    auto [d, i] = find_interface(request.path);
    // Returns null without touching error, so the resolver passes the path on to others.
    if (i == nullptr) return nullptr;  // not an interface path: someone else's
    if (!d->spec.present || !i->spec.active) {
      *error = err::kFileNotFound;  // an inactive interface has no link to open
      return nullptr;
    }
    // The opener is copied under the lock and called after release; std::mutex is not recursive,
    // so an opener calling back into the tree would otherwise block.
    opener = i->spec.opener;
  }
  if (!opener) return std::make_shared<DeviceWithoutRequests>();
  auto object = opener(request, error);
  // An opener that returns nothing but reports success is turned into file-not-found, so a failed
  // open never reports success.
  if (!object && *error == err::kSuccess) *error = err::kFileNotFound;
  return object;
}

}  // namespace vorna::sim
