// Device and power notifications: the registration filters and the event
// records the host broadcasts (DEV_BROADCAST_*), in the host's x64 layout,
// and the message and event codes that carry them. The server builds the
// filters and reads the events; the simulated machine does the reverse.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna::os::broadcast {

static_assert(std::endian::native == std::endian::little,
              "broadcast records are little-endian and copied as they are");

// dbch_devicetype values.
inline constexpr DWord kDevTypDeviceInterface = 5;
inline constexpr DWord kDevTypHandle = 6;

// Device-change event types (the wParam of WM_DEVICECHANGE, the event type
// of the service control).
inline constexpr DWord kDevNodesChanged = 0x0007;
inline constexpr DWord kDeviceArrival = 0x8000;
inline constexpr DWord kDeviceRemoveComplete = 0x8004;
inline constexpr DWord kCustomEvent = 0x8006;

// Power event types.
inline constexpr DWord kApmSuspend = 4;
inline constexpr DWord kApmResumeSuspend = 7;

// RegisterDeviceNotification: who receives the events.
inline constexpr DWord kNotifyWindowHandle = 0x0;
inline constexpr DWord kNotifyServiceHandle = 0x1;

// Disk-class device interfaces.
inline constexpr Guid kDiskInterfaceClass{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// The custom events the product's kernel driver raises on its handle.
inline constexpr Guid kDriverEventGuid{
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// DEV_BROADCAST_HDR: the start of every record.
struct Header {
  std::uint32_t size;
  std::uint32_t device_type;
  std::uint32_t reserved;
};
static_assert(sizeof(Header) == 12);

// DEV_BROADCAST_DEVICEINTERFACE_W: the filter is this record with an empty
// name; an event carries the interface's path from offset 28 (UTF-16, NUL-ended).
struct DeviceInterface {
  std::uint32_t size;
  std::uint32_t device_type;
  std::uint32_t reserved;
  Guid class_guid;
  char16_t name[2];
};
static_assert(sizeof(DeviceInterface) == 32);
static_assert(offsetof(DeviceInterface, class_guid) == 12);
static_assert(offsetof(DeviceInterface, name) == 28);
inline constexpr std::size_t kInterfaceNameOffset = offsetof(DeviceInterface, name);

// DEV_BROADCAST_HANDLE: the filter is this record (56 bytes) naming the
// handle and the event GUID; a custom event carries the driver's data from
// offset 52: a signed event code, then the drive's NQN (NUL-ended).
struct HandleEvent {
  std::uint32_t size;
  std::uint32_t device_type;
  std::uint32_t reserved;
  std::uint32_t alignment;
  std::uint64_t handle;
  std::uint64_t notification;
  Guid event_guid;
  std::int32_t name_offset;
  std::uint8_t data[4];
};
static_assert(sizeof(HandleEvent) == 56);
static_assert(offsetof(HandleEvent, handle) == 16);
static_assert(offsetof(HandleEvent, notification) == 24);
static_assert(offsetof(HandleEvent, event_guid) == 32);
static_assert(offsetof(HandleEvent, name_offset) == 48);
static_assert(offsetof(HandleEvent, data) == 52);
inline constexpr std::size_t kEventCodeOffset = offsetof(HandleEvent, data);
inline constexpr std::size_t kNqnOffset = kEventCodeOffset + 4;
// The most NQN bytes an event is read for (an NQN is at most 223 bytes).
inline constexpr std::size_t kNqnLimit = 256;

// The filters the server registers.
std::vector<std::uint8_t> interface_filter(const Guid& interface_class);
std::vector<std::uint8_t> handle_filter(Handle handle, const Guid& event_guid);

// The events the host raises (the simulated machine's side).
std::vector<std::uint8_t> interface_event(const Guid& interface_class, WStringView path);
std::vector<std::uint8_t> driver_event(Handle handle, Handle notification, const Guid& event_guid,
                                       std::int32_t code, std::string_view nqn);

}  // namespace vorna::os::broadcast
