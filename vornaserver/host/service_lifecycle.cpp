/*
 * Runs the run body either under the service control manager or in the console. Under the manager,
 * run_dispatcher hands the process to the dispatcher, which calls ServiceMain; that sets the
 * pre-shutdown timeout, registers ServiceCtrlHandler, reports START_PENDING and runs the body.
 * Controls then reach ServiceCtrlHandler: stop and pre-shutdown go through stop(), device events
 * go to the DeviceEventHandler, and power events go to HandlePowerEvent. In the console, Ctrl+C
 * takes the same ask-then-shut-down path without status reports. The process-wide console_mode and
 * service_state are read here and by the run body.
 */
#include "vornaserver/host/service_lifecycle.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "vornaserver/base/process_state.h"
#include "vornaserver/host/service_registration.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

ServiceLifecycle::ServiceLifecycle(RunBody& body) : body_(body) {}

void ServiceLifecycle::run_dispatcher() {
  const std::vector<os::ServiceTableEntry> table = {
      {kServiceName, [this](os::DWord argc, char16_t** argv) { ServiceMain(argc, argv); }}};
  if (!os::services().start_service_ctrl_dispatcher(table)) {
    const os::DWord error = os::get_last_error();
    spdlog::error("StartServiceCtrlDispatcher failed: {}", error);
    // The error is put back because ReportEventLogError reads the last error first, and logging
    // may have changed it.
    os::set_last_error(error);
    ReportEventLogError(u"StartServiceCtrlDispatcher");
  }
}

int ServiceLifecycle::run_console() {
  if (!os::console().set_ctrl_handler(
          [this](os::DWord ctrl_type) { return ConsoleCtrlHandler(ctrl_type); })) {
    spdlog::error("Failed to set control handler");
    return 1;
  }
  // console_mode keeps interrogate from reporting status. START_PENDING matters because RunServer
  // serves and waits only in that state; without it the body would tear the server down right
  // after listening.
  console_mode = true;
  service_state = kServiceStartPending;
  return body_.RunServer(status_, device_events_);
}

void ServiceLifecycle::ServiceMain(os::DWord /*argc*/, char16_t** /*argv*/) {
  auto& scm = os::services();
  const os::Handle manager = scm.open_sc_manager(os::service::kManagerAllAccess);
  const os::Handle service = manager == os::kNullHandle
                                 ? os::kNullHandle
                                 : scm.open_service(manager, kServiceName,
                                                    os::service::kServiceAllAccess);
  // A failure here is only logged and the start goes on. The error logged comes from whichever of
  // the three calls failed.
  if (service == os::kNullHandle || !scm.set_preshutdown_timeout(service, kPreshutdownTimeoutMs)) {
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", os::get_last_error());
  }
  if (service != os::kNullHandle) scm.close_service_handle(service);
  if (manager != os::kNullHandle) scm.close_service_handle(manager);

  const os::Handle status_handle = scm.register_service_ctrl_handler(
      kServiceName, [this](os::DWord control, os::DWord event_type, const void* event_data) {
        return ServiceCtrlHandler(control, event_type, event_data);
      });
  // Without a status handle nothing can be reported to the manager, so the body is never run.
  if (status_handle == os::kNullHandle) {
    const os::DWord error = os::get_last_error();
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", error);
    os::set_last_error(error);
    ReportEventLogError(u"RegisterServiceCtrlHandlerEx");
    return;
  }
  status_.set_status_handle(status_handle);
  // The 120 s hint covers the build-up in RunServer, which reports RUNNING itself once it serves.
  status_.ReportServiceStatus(kServiceStartPending, 0, kStartWaitHintMs);
  body_.RunServer(status_, device_events_);
}

os::DWord ServiceLifecycle::ServiceCtrlHandler(os::DWord control, os::DWord event_type,
                                               const void* event_data) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case os::service::kControlStop:
      stop();
      break;
    case os::service::kControlInterrogate:
      // In the console, or before a status handle exists, there is nothing to report to. Once
      // RUNNING, the hint is 0; any pending state gets 60 s.
      if (!console_mode && status_.has_status_handle()) {
        const os::DWord state = service_state;
        status_.ReportServiceStatus(state, 0, state == kServiceRunning ? 0 : kPendingWaitHintMs);
      }
      break;
    case os::service::kControlDeviceEvent:
      device_events_.HandleDeviceEvent(event_type, event_data);
      break;
    case os::service::kControlPowerEvent:
      HandlePowerEvent(event_type);
      break;
    case os::service::kControlPreshutdown:
      // 1 report plus 20 more a second apart, so 21 STOP_PENDING reports over about 20 s, each
      // renewing the 60 s hint, before the stop itself.
      status_.ReportServiceStatus(kServiceStopPending, 0, kPendingWaitHintMs);
      for (int i = 0; i < kPreshutdownRepeats; ++i) {
        os::clock().sleep(std::chrono::milliseconds(1000));
        status_.ReportServiceStatus(kServiceStopPending, 0, kPendingWaitHintMs);
      }
      stop();
      break;
    default:
      break;
  }
  return os::err::kSuccess;
}

void ServiceLifecycle::stop() {
  // A refusal is the service core's to log; the service keeps its state.
  if (!body_.prepare_shutdown()) return;
  // STOP_PENDING is reported only after the body has agreed to stop.
  status_.ReportServiceStatus(kServiceStopPending, 0, kStopWaitHintMs);
  // No device event may reach the service core while it is torn down.
  device_events_.unregister_notifications();
  // If the gRPC server does not exist yet, the body only records the request, and RunServer skips
  // its wait.
  body_.ShutdownServer();
}

bool ServiceLifecycle::ConsoleCtrlHandler(os::DWord ctrl_type) {
  // Ctrl+Break, close, log-off and shut-down are swallowed.
  if (ctrl_type != os::console_event::kCtrlC) return true;
  // No STOP_PENDING report and no unregistering here: the console has no status handle, and its
  // window thread is ended by the run body.
  if (body_.prepare_shutdown()) {
    body_.ShutdownServer();
  } else {
    spdlog::warn("prepare shutdown failed");
  }
  return true;
}

}  // namespace vorna
