// The run body the process installs while the server proper is not built:
// it says so in the log, reports RUNNING, waits for the stop and reports
// STOPPED, so that the service life cycle around it runs as it will.
#pragma once

#include <condition_variable>
#include <mutex>

#include "vornaserver/host/run_body.h"

namespace vorna {

class StopWaitingRunBody final : public RunBody {
 public:
  int RunServer(ServiceStatusReporter& status, DeviceEventHandler& device_events) override;
  bool prepare_shutdown() override { return true; }
  void ShutdownServer() override;

 private:
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
};

}  // namespace vorna
