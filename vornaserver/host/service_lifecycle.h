// The service's life cycle around its run body: the service main the
// manager starts, the control handler (stop, pre-shutdown, interrogate,
// device and power events), the console's Ctrl+C, and the dispatcher and
// console entries of the process.
#pragma once

#include <cstdint>

#include "vornaserver/host/device_events.h"
#include "vornaserver/host/run_body.h"
#include "vornaserver/host/service_status.h"

namespace vorna {

inline constexpr os::DWord kPreshutdownTimeoutMs = 120000;
inline constexpr os::DWord kStartWaitHintMs = 120000;
inline constexpr os::DWord kStopWaitHintMs = 120000;
inline constexpr os::DWord kPendingWaitHintMs = 60000;  // pre-shutdown and interrogate
// Pre-shutdown reports STOP_PENDING once, then this many more a second apart.
inline constexpr int kPreshutdownRepeats = 20;

class ServiceLifecycle {
 public:
  explicit ServiceLifecycle(RunBody& body);

  // Hands the process to the manager's dispatcher, which runs ServiceMain on
  // a thread of its own; returns when the service has stopped. A dispatcher
  // that cannot start is logged and written to the event log.
  void run_dispatcher();
  // "debug": the run body in this process's console; Ctrl+C stops it. The
  // run body's result, or 1 when the console handler cannot be installed.
  int run_console();

  void ServiceMain(os::DWord argc, char16_t** argv);
  os::DWord ServiceCtrlHandler(os::DWord control, os::DWord event_type, const void* event_data);
  bool ConsoleCtrlHandler(os::DWord ctrl_type);

  ServiceStatusReporter& status() { return status_; }
  // Receives the device controls; the run body registers it for them.
  DeviceEventHandler& device_events() { return device_events_; }

 private:
  // STOP, and the end of PRESHUTDOWN.
  void stop();

  RunBody& body_;
  DeviceEventHandler device_events_;
  ServiceStatusReporter status_;
};

}  // namespace vorna
