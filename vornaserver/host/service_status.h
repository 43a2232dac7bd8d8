// The status the service reports to the service control manager: states,
// checkpoints and wait hints follow one set of rules for every report of the
// process (the life cycle's and the run body's alike).
#pragma once

#include <mutex>

#include "vornaserver/platform/os/service_control.h"

namespace vorna {

inline constexpr os::DWord kAcceptedControls =
    os::service::kAcceptStop | os::service::kAcceptPowerEvent | os::service::kAcceptPreshutdown;

class ServiceStatusReporter {
 public:
  // The handle the control-handler registration gave; from here on reports
  // reach the manager (never in console mode).
  void set_status_handle(os::Handle status_handle);
  bool has_status_handle() const;
  // The recipient of the service's device notifications.
  os::Handle status_handle() const;

  // Records `state` in `service_state`; then, outside console mode and with
  // a status handle, reports it: pending states take the next checkpoint,
  // RUNNING and STOPPED checkpoint 0; RUNNING has wait hint 0; STOPPED
  // accepts no control. The manager's answer is not used.
  void ReportServiceStatus(os::DWord state, os::DWord win32_exit_code, os::DWord wait_hint);

 private:
  mutable std::mutex mutex_;
  os::ServiceStatus service_status_{};
  os::Handle service_status_handle_ = os::kNullHandle;
  os::DWord status_checkpoint_ = 1;  // never reset
};

}  // namespace vorna
