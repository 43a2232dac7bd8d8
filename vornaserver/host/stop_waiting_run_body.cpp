/*
 * Blocks RunServer on a condition variable until ShutdownServer sets stopping_ under the same
 * mutex. RUNNING is reported before the wait and STOPPED after it.
 */
#include "vornaserver/host/stop_waiting_run_body.h"

#include <spdlog/spdlog.h>

#include "vornaserver/base/process_state.h"

namespace vorna {

int StopWaitingRunBody::RunServer(ServiceStatusReporter& status,
                                  DeviceEventHandler& /*device_events*/) {
  spdlog::warn("The server run body is not built yet: nothing is served; waiting for the stop");
  // When a stop is already pending, RUNNING is not reported and the wait is skipped.
  if (service_state != kServiceStopPending) {
    status.ReportServiceStatus(kServiceRunning, 0, 0);
    std::unique_lock lock(mutex_);
    // The predicate covers a ShutdownServer that ran before the wait began, and spurious wake-ups.
    stop_requested_.wait(lock, [&] { return stopping_; });
  }
  spdlog::info("Stop received; nothing to tear down");
  status.ReportServiceStatus(kServiceStopped, 0, 0);
  return 0;
}

void StopWaitingRunBody::ShutdownServer() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  stop_requested_.notify_all();
}

}  // namespace vorna
