// Device notifications of the simulated machine: registrations by filter,
// and delivery of the matching events to a registered service as device
// controls of the service control manager (handled on its dispatcher thread),
// or to a registered window as messages on its thread's queue; never inside
// the call that caused the event.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/platform/os/device_notify.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_device_events.h"
#include "vornaserver/sim/windows/sim_message_windows.h"
#include "vornaserver/sim/windows/sim_service_manager.h"

namespace vorna::sim {

enum class NotifyCall { kRegister, kUnregister };

inline constexpr FaultName<NotifyCall> kNotifyFaultNames[] = {
    {"register", NotifyCall::kRegister},
    {"unregister", NotifyCall::kUnregister},
};

class SimDeviceNotify final : public os::DeviceNotify {
 public:
  SimDeviceNotify(SimDeviceEvents& events, SimServiceManager& services,
                  SimMessageWindows& windows);
  ~SimDeviceNotify() override;
  SimDeviceNotify(const SimDeviceNotify&) = delete;
  SimDeviceNotify& operator=(const SimDeviceNotify&) = delete;

  os::Handle register_device_notification(os::Handle recipient,
                                          std::span<const std::uint8_t> filter,
                                          DWord flags) override;
  bool unregister_device_notification(os::Handle notification) override;

  // The kernel driver's custom event on its handle, to every registration for it.
  void raise_driver_event(std::int32_t code, const std::string& nqn);
  // A power event (suspend 4, resume 7) to the running service and every window.
  void raise_power_event(DWord power_event);
  size_t registration_count() const;
  // Unregistrations of a handle that was not registered (or was already given back).
  int stray_unregistrations() const;
  Faults<NotifyCall, DWord>& faults() { return faults_; }

 private:
  struct Registration {
    os::Handle recipient;
    DWord flags;
    DWord device_type;
    os::Guid guid;  // interface class or event GUID
    os::Handle handle;  // the watched handle (handle filters)
  };
  void deliver(const SimDeviceEvent& event);
  // Sends one record to each recipient of the registrations `wanted` picks.
  template <typename Wanted, typename Record>
  void send(DWord event_type, Wanted wanted, Record record_for);

  SimDeviceEvents& events_;
  SimServiceManager& services_;
  SimMessageWindows& windows_;
  int subscription_;
  mutable std::mutex mutex_;
  std::map<os::Handle, Registration> registrations_;
  os::Handle next_handle_ = 0xDE000010;
  int stray_unregistrations_ = 0;
  Faults<NotifyCall, DWord> faults_;
};

}  // namespace vorna::sim
