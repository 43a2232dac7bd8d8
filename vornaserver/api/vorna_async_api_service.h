// The asynchronous management API, served on gRPC's callback threads: the
// stream of resource-change notices (ListenResourceChange) and the snapshot of
// every managed resource (ManagedResources). It owns the notifier thread that
// makes the notifier push once a second.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"
#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {

class VornaService;

// Logs `format` (a bugcheck line, "BUGCHECK FAILED: {} : {}") filled with
// `function` and `check` at error level through the server's logger; the
// caller then ends the process.
void log_bugcheck(const char* format, const char* function, int check);

inline constexpr int kBugcheckExitCode = 999;

class VornaAsyncAPIService final
    : public vornapi::VornaAsyncAPI::WithCallbackMethod_ListenResourceChange<
          vornapi::VornaAsyncAPI::WithCallbackMethod_ManagedResources<
              vornapi::VornaAsyncAPI::Service>> {
 public:
  VornaAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                       std::shared_ptr<VornaService> service);
  // Shuts the notifier thread down first when that has not been done.
  ~VornaAsyncAPIService() override;
  VornaAsyncAPIService(const VornaAsyncAPIService&) = delete;
  VornaAsyncAPIService& operator=(const VornaAsyncAPIService&) = delete;

  // Starts the notifier thread and accepts listeners; 0. A second call is a
  // programming fault: it logs a bugcheck and ends the process with 999.
  int Initialize();
  // Stops and joins the notifier thread; new listeners are turned away from
  // then on. A second call does nothing.
  void Shutdown();

  grpc::ServerWriteReactor<vornapi::ResourceChangeInfo>* ListenResourceChange(
      grpc::CallbackServerContext* context, const vornapi::Void* request) override;
  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context,
                                             const vornapi::Void* request,
                                             vornapi::ManagedResourcesInfo* response) override;

 private:
  void NotifierThread();

  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
  const std::shared_ptr<VornaService> service_;
  std::thread notifier_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> accepting_{false};
  // Serialises Initialize, Shutdown and ListenResourceChange; taken before
  // the notifier's mutex.
  std::mutex mutex_;
};

}  // namespace vorna
