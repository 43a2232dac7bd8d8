// The server proper: builds everything in a fixed order, serves the
// management API on 127.0.0.1:<api_port> until a stop shuts the gRPC server
// down, then tears everything down in reverse through a cleaner of its own.
#pragma once

#include <memory>
#include <mutex>

#include "vornaserver/host/run_body.h"

namespace grpc {
class Server;
}

namespace vorna {

class VornaService;

class ServerRunBody final : public RunBody {
 public:
  ServerRunBody();
  ~ServerRunBody() override;

  // 0 after a normal stop; -19 without the kernel driver, -9 without the
  // configuration, -22 when device notifications cannot be registered, -5
  // when the API server cannot be built or started (its port taken).
  int RunServer(ServiceStatusReporter& status, DeviceEventHandler& device_events) override;
  // Asks the service object, when there is one; true before it exists.
  bool prepare_shutdown() override;
  // Shuts the gRPC server down (its wait in `run` returns); a stop that
  // arrives before the server exists is remembered and skips the wait.
  void ShutdownServer() override;

 private:
  // The control handlers reach the service object and the server only
  // through these, under `mutex_`; each is cleared before its object goes.
  std::mutex mutex_;
  std::shared_ptr<VornaService> current_service_;
  std::unique_ptr<grpc::Server> current_server_;
  bool stop_requested_ = false;
};

}  // namespace vorna
