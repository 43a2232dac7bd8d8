// Device and power notifications: the registration for disk arrivals and
// removals and for the kernel driver's custom events, and the decoding of
// each event for the service core. Every record is read within the size it
// gives; each registration is given back exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// What the service core does with the events (its handlers take its own lock).
class DeviceEventSink {
 public:
  virtual ~DeviceEventSink() = default;
  virtual void handle_driver_event(std::int32_t code, const std::string& nqn) = 0;
  virtual void handle_disk_added(const std::string& path) = 0;
  virtual void handle_disk_removed(const std::string& path) = 0;
  virtual void handle_nvme_subsys_added(const std::string& id) = 0;
};

class DeviceEventHandler {
 public:
  // The service core once it exists; null again before it goes. An event in
  // flight keeps the one it started with.
  void set_sink(std::shared_ptr<DeviceEventSink> sink);

  // Registers the disk-interface notification and the driver-handle
  // notification for `recipient` (`flags`: kNotifyServiceHandle or
  // kNotifyWindowHandle); false (logged) when either fails.
  bool RegisterDeviceNotifications(os::Handle driver_handle, os::Handle recipient,
                                   os::DWord flags);
  // Unregisters whichever notification is still registered; safe from
  // several threads, each handle goes back once.
  void unregister_notifications();

  // `event_data` points at a DEV_BROADCAST record (size in its first field).
  void HandleDeviceEvent(os::DWord event_type, const void* event_data);

  // Console mode: a hidden window of class "ConsoleRegisterDeviceEvents"
  // receives the events on this thread, registered for them, until the quit
  // message; then the registrations are given back. 0 at its end.
  int DeviceEventWindowThread(os::Handle driver_handle);
  std::intptr_t DeviceEventWindowProc(os::Handle window, os::DWord message, std::uintptr_t wparam,
                                      std::intptr_t lparam);
  // Ends the window thread's loop (also when asked before its window exists).
  void end_window_thread();

 private:
  std::shared_ptr<DeviceEventSink> sink() const;

  mutable std::mutex sink_mutex_;
  std::shared_ptr<DeviceEventSink> sink_;
  std::atomic<os::Handle> disk_notification_{os::kNullHandle};
  std::atomic<os::Handle> driver_notification_{os::kNullHandle};
  std::mutex window_mutex_;
  os::Handle device_event_window_ = os::kNullHandle;
  bool window_quit_requested_ = false;
};

// Suspend and resume are logged; nothing else is done on them.
void HandlePowerEvent(os::DWord power_event);

}  // namespace vorna
