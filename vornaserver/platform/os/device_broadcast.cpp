/*
 * Builds the byte images of DEV_BROADCAST records. The two registration filters have their fixed
 * record size. The two events are assembled with a trailing path or NQN, and only then is their
 * size field set to the final byte count.
 */
#include "vornaserver/platform/os/device_broadcast.h"

#include <algorithm>
#include <cstring>

#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna::os::broadcast {
namespace {

template <typename T>
std::vector<std::uint8_t> bytes_of(const T& record) {
  // The whole record, padding included, is copied, so the vector holds the host layout byte for
  // byte.
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &record, sizeof(T));
  return out;
}

void set_size(std::vector<std::uint8_t>& record) {
  const auto size = static_cast<std::uint32_t>(record.size());
  // Every record begins with its u32 size field, so the field is overwritten in place at byte 0.
  std::memcpy(record.data(), &size, sizeof size);
}

}  // namespace

std::vector<std::uint8_t> interface_filter(const Guid& interface_class) {
  DeviceInterface filter{};
  filter.size = sizeof filter;
  filter.device_type = kDevTypDeviceInterface;
  filter.class_guid = interface_class;
  return bytes_of(filter);
}

std::vector<std::uint8_t> handle_filter(Handle handle, const Guid& event_guid) {
  HandleEvent filter{};
  filter.size = sizeof filter;
  filter.device_type = kDevTypHandle;
  filter.handle = handle;
  filter.event_guid = event_guid;
  return bytes_of(filter);
}

std::vector<std::uint8_t> interface_event(const Guid& interface_class, WStringView path) {
  DeviceInterface event{};
  event.device_type = kDevTypDeviceInterface;
  event.class_guid = interface_class;
  auto out = bytes_of(event);
  // Cutting at the name offset drops the two-character name array, so the path starts at byte 28.
  out.resize(kInterfaceNameOffset);
  append_wide_terminated(out, path);
  // The record never shrinks below its full size. An empty path gives 28 + 2 = 30 bytes, raised to
  // 32; a 10-character path gives 28 + 22 = 50.
  if (out.size() < sizeof(DeviceInterface)) out.resize(sizeof(DeviceInterface));
  set_size(out);
  return out;
}

std::vector<std::uint8_t> driver_event(Handle handle, Handle notification, const Guid& event_guid,
                                       std::int32_t code, std::string_view nqn) {
  HandleEvent event{};
  event.device_type = kDevTypHandle;
  event.handle = handle;
  event.notification = notification;
  event.event_guid = event_guid;
  event.name_offset = -1;  // the host's value when no name follows
  std::memcpy(event.data, &code, sizeof code);
  // For a 30-byte NQN the record is 56 + 30 + 1 = 87 bytes; the zero fill supplies the final NUL.
  std::vector<std::uint8_t> out(sizeof event + nqn.size() + 1, 0);  // the NQN ends in a NUL
  std::memcpy(out.data(), &event, sizeof event);
  // The NQN starts at kNqnOffset (56), right after the event code in data.
  std::copy(nqn.begin(), nqn.end(), out.begin() + sizeof event);
  set_size(out);
  return out;
}

}  // namespace vorna::os::broadcast
