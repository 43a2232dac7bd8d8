/*
 * Keeps the one status record the process sends to the service control manager, guarded by one
 * mutex. set_status_handle stores the handle and fixes the record's constant fields. Each later
 * ReportServiceStatus stores the state in the shared service_state, then rewrites the record and
 * sends it through os::services() once a handle is set and the process is not in console mode.
 */
#include "vornaserver/host/service_status.h"

#include "vornaserver/base/process_state.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

void ServiceStatusReporter::set_status_handle(os::Handle status_handle) {
  std::lock_guard lock(mutex_);
  service_status_handle_ = status_handle;
  service_status_.service_type = os::service::kWin32OwnProcess;
  service_status_.service_specific_exit_code = 0;
}

bool ServiceStatusReporter::has_status_handle() const {
  std::lock_guard lock(mutex_);
  return service_status_handle_ != os::kNullHandle;
}

os::Handle ServiceStatusReporter::status_handle() const {
  std::lock_guard lock(mutex_);
  return service_status_handle_;
}

void ServiceStatusReporter::ReportServiceStatus(os::DWord state, os::DWord win32_exit_code,
                                                os::DWord wait_hint) {
  std::lock_guard lock(mutex_);
  service_state = state;
  // The state is stored before this check, so console runs and reports made before the handle is
  // set still update service_state.
  if (console_mode || service_status_handle_ == os::kNullHandle) return;
  auto& status = service_status_;
  status.current_state = state;
  status.win32_exit_code = win32_exit_code;
  status.wait_hint = state == os::service::kRunning ? 0 : wait_hint;
  switch (state) {
    case os::service::kStopped:
      status.check_point = 0;
      status.controls_accepted = 0;
      break;
    case os::service::kStartPending:
    case os::service::kStopPending:
      // Pending states take the next value of a counter that starts at 1 and is never reset. For
      // example, two start-pending reports send 1 and 2, and a later stop-pending report sends 3.
      status.check_point = status_checkpoint_++;
      status.controls_accepted = kAcceptedControls;
      break;
    case os::service::kRunning:
      status.check_point = 0;
      status.controls_accepted = kAcceptedControls;
      break;
    // Any other state also takes a fresh checkpoint, but accepts no control.
    default:
      status.check_point = status_checkpoint_++;
      status.controls_accepted = 0;
      break;
  }
  os::services().set_service_status(service_status_handle_, status);
}

}  // namespace vorna
