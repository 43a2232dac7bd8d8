// What the service life cycle drives: the server's run body, and the two
// things a stop asks of the server while it runs.
#pragma once

#include "vornaserver/host/device_events.h"
#include "vornaserver/host/service_status.h"

namespace vorna {

class RunBody {
 public:
  virtual ~RunBody() = default;
  // Builds and runs the server until it is shut down, reporting RUNNING once
  // it serves and STOPPED at its end through `status`, and registering for
  // device events (or, in the console, running their window thread) through
  // `device_events`; the process exit code of a console run (0 or a
  // negative error).
  virtual int RunServer(ServiceStatusReporter& status, DeviceEventHandler& device_events) = 0;
  // Asked before every stop: false when the server must keep running (the
  // service core refuses). True while there is nothing that could refuse.
  virtual bool prepare_shutdown() = 0;
  // Wakes the run body to tear the server down. A stop that arrives before
  // the server exists is seen by the run body through the STOP_PENDING
  // state recorded just before.
  virtual void ShutdownServer() = 0;
};

}  // namespace vorna
