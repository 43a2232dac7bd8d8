/*
 * Receives device-change and power broadcasts through a window on its own thread and passes them
 * to a shared sink. DeviceEventWindowThread registers the class, creates the window, registers two
 * notifications (the disk interface class, and the driver handle filtered by the driver event
 * GUID), then pumps messages until quit. DeviceEventWindowProc sends device changes to
 * HandleDeviceEvent, which reads the broadcast record at fixed offsets. sink_mutex_ guards the
 * sink. window_mutex_ guards the window handle and the quit flag, so end_window_thread works
 * whether it runs before, during or after the window's life.
 */
#include "vornaserver/host/device_events.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

namespace bc = os::broadcast;

// RegisterClassW's answer for a class that exists.
constexpr os::DWord kErrorClassAlreadyExists = 1410;

// Copies with memcpy, so a field at any byte offset in the record can be read whatever its
// alignment.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The record as far as its own size field says; empty when that is less than a header.
std::span<const std::uint8_t> record_of(const void* event_data) {
  if (event_data == nullptr) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(event_data);
  bc::Header header;
  std::memcpy(&header, bytes, sizeof header);
  // A size smaller than the header yields an empty span, and HandleDeviceEvent then ignores the
  // event. Otherwise all later reads are bounded by this size.
  if (header.size < sizeof(bc::Header)) return {};
  return {bytes, header.size};
}

void unregister(std::atomic<os::Handle>& notification) {
  // Swapping in the null handle first means each handle is unregistered at most once, even if this
  // runs twice.
  const os::Handle handle = notification.exchange(os::kNullHandle);
  if (handle != os::kNullHandle) os::notify().unregister_device_notification(handle);
}

}  // namespace

void DeviceEventHandler::set_sink(std::shared_ptr<DeviceEventSink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

std::shared_ptr<DeviceEventSink> DeviceEventHandler::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

bool DeviceEventHandler::RegisterDeviceNotifications(os::Handle driver_handle,
                                                     os::Handle recipient, os::DWord flags) {
  auto& notify = os::notify();
  const os::Handle disk =
      notify.register_device_notification(recipient, bc::interface_filter(bc::kDiskInterfaceClass), flags);
  if (disk == os::kNullHandle) {
    spdlog::error("Failed register disk device interface notify: {}", os::get_last_error());
    return false;
  }
  // The old disk registration is dropped only after the new one succeeds. If the driver
  // registration then fails, the new disk registration stays and false is returned.
  unregister(disk_notification_);
  disk_notification_ = disk;
  const os::Handle driver = notify.register_device_notification(
      recipient, bc::handle_filter(driver_handle, bc::kDriverEventGuid), flags);
  if (driver == os::kNullHandle) {
    spdlog::error("Failed register device interface notify: {}", os::get_last_error());
    return false;
  }
  unregister(driver_notification_);
  driver_notification_ = driver;
  return true;
}

void DeviceEventHandler::unregister_notifications() {
  unregister(driver_notification_);
  unregister(disk_notification_);
}

void DeviceEventHandler::HandleDeviceEvent(os::DWord event_type, const void* event_data) {
  const auto record = record_of(event_data);
  if (record.empty()) return;
  const auto device_type = load<std::uint32_t>(record, offsetof(bc::Header, device_type));
  if (device_type == bc::kDevTypHandle) {
    // Only custom events carrying the driver's GUID and at least the fixed part before the NQN
    // text reach the sink.
    if (event_type != bc::kCustomEvent || record.size() < bc::kNqnOffset) return;
    if (load<os::Guid>(record, offsetof(bc::HandleEvent, event_guid)) != bc::kDriverEventGuid) {
      return;
    }
    const auto code = load<std::int32_t>(record, bc::kEventCodeOffset);
    // The NQN text is capped both by kNqnLimit and by the record's end. It stops at the first NUL,
    // or runs to the cap when there is none.
    const auto text = record.subspan(bc::kNqnOffset,
                                     std::min(record.size() - bc::kNqnOffset, bc::kNqnLimit));
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    const std::string nqn(text.begin(), end);
    if (auto sink = this->sink()) sink->handle_driver_event(code, nqn);
    return;
  }
  if (device_type != bc::kDevTypDeviceInterface || record.size() < bc::kInterfaceNameOffset) return;
  // The path as the host's narrowing copy makes it: the low byte of each unit.
  std::string path;
  // The check at + 1 < size keeps both bytes of each UTF-16 unit inside the record. A trailing odd
  // byte is dropped.
  for (std::size_t at = bc::kInterfaceNameOffset; at + 1 < record.size(); at += 2) {
    const auto unit = load<char16_t>(record, at);
    if (unit == 0) break;
    path.push_back(static_cast<char>(unit & 0xFF));
  }
  spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  auto sink = this->sink();
  if (!sink) return;
  if (event_type == bc::kDeviceRemoveComplete) {
    sink->handle_disk_removed(path);
  } else if (event_type == bc::kDeviceArrival) {
    std::string id;
    std::uint32_t type = 0;
    // On arrival, the subsystem is reported only when the lookup succeeds (returns non-negative),
    // and always before the disk itself.
    if (get_disk_id_by_path(path, id, &type) >= 0) sink->handle_nvme_subsys_added(id);
    sink->handle_disk_added(path);
  }
}

int DeviceEventHandler::DeviceEventWindowThread(os::Handle driver_handle) {
  auto& windows = os::windows();
  constexpr char16_t kClassName[] = u"ConsoleRegisterDeviceEvents";
  // A second console run in the process finds the class registered already.
  if (!windows.register_class(kClassName,
                              [this](os::Handle window, os::DWord message, std::uintptr_t wparam,
                                     std::intptr_t lparam) {
                                return DeviceEventWindowProc(window, message, wparam, lparam);
                              }) &&
      os::get_last_error() != kErrorClassAlreadyExists) {
    spdlog::error("Failed to register the device event window class: {}", os::get_last_error());
    return 0;
  }
  const os::Handle window = windows.create_window(kClassName, os::kWsThickFrame);
  if (window == os::kNullHandle) {
    spdlog::error("Failed to create the device event window: {}", os::get_last_error());
    return 0;
  }
  {
    std::lock_guard lock(window_mutex_);
    device_event_window_ = window;
    // If end_window_thread ran before the window existed, it could not post to it. This posts the
    // quit here instead, so the loop below ends at once.
    if (window_quit_requested_) windows.post_quit_message(0);
  }
  RegisterDeviceNotifications(driver_handle, window, bc::kNotifyWindowHandle);
  os::WindowMessage message;
  while (windows.get_message(&message) > 0) windows.dispatch_message(message);
  {
    std::lock_guard lock(window_mutex_);
    // The handle is cleared under the lock so that end_window_thread no longer posts to a window
    // whose loop has ended.
    device_event_window_ = os::kNullHandle;
  }
  unregister_notifications();
  return 0;
}

std::intptr_t DeviceEventHandler::DeviceEventWindowProc(os::Handle window, os::DWord message,
                                                        std::uintptr_t wparam,
                                                        std::intptr_t lparam) {
  namespace wm = os::window_message;
  switch (message) {
    case wm::kDestroy:
      os::windows().post_quit_message(0);
      return 0;
    case wm::kPowerBroadcast:
      HandlePowerEvent(static_cast<os::DWord>(wparam));
      return 0;
    case wm::kDeviceChange:
      // Only arrival, removal-complete and custom events are parsed. Any other device-change code
      // is still answered with 0.
      if (wparam == bc::kDeviceArrival || wparam == bc::kDeviceRemoveComplete ||
          wparam == bc::kCustomEvent) {
        HandleDeviceEvent(static_cast<os::DWord>(wparam), reinterpret_cast<const void*>(lparam));
      }
      return 0;
    default:
      return os::windows().def_window_proc(window, message, wparam, lparam);
  }
}

void DeviceEventHandler::end_window_thread() {
  std::lock_guard lock(window_mutex_);
  window_quit_requested_ = true;
  if (device_event_window_ != os::kNullHandle) {
    os::windows().post_message(device_event_window_, os::window_message::kQuit, 0, 0);
  }
}

// Only logs suspend and resume; other power events are ignored.
void HandlePowerEvent(os::DWord power_event) {
  if (power_event == os::broadcast::kApmSuspend) {
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  } else if (power_event == os::broadcast::kApmResumeSuspend) {
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
  }
}

}  // namespace vorna
