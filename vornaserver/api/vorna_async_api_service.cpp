/*
 * Serves the callback management API: a ListenResourceChange call gets a ResourceUpdateReactor
 * joined to the shared notifier, while a background thread runs ResourceNotifier on that notifier
 * about once a second. Initialize starts that thread and begins accepting listeners. Shutdown
 * stops accepting first, then stops and joins the thread, both under mutex_, so a listener is
 * either registered before Shutdown or turned away. ManagedResources answers at once from the
 * service object.
 */
#include "vornaserver/api/vorna_async_api_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "vornaserver/api/resource_update_reactor.h"
#include "vornaserver/base/logging.h"
#include "vornaserver/core/vorna_service.h"

namespace vorna {
namespace {

constexpr auto kPushPeriod = std::chrono::seconds(1);
// The period is slept in slices so that a shutdown need not wait for it.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

}  // namespace

// Falls back to spdlog's default logger when none is registered under kLoggerName; fmt::runtime is
// needed because format is not a compile-time string. Initialize's call logs "BUGCHECK FAILED:
// VornaAsyncAPIService::Initialize : 16".
void log_bugcheck(const char* format, const char* function, int check) {
  const auto logger = spdlog::get(kLoggerName);
  const auto& to = logger ? logger : spdlog::default_logger();
  to->error(fmt::runtime(format), function, check);
}

VornaAsyncAPIService::VornaAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<VornaService> service)
    : notifier_(std::move(notifier)), service_(std::move(service)) {}

VornaAsyncAPIService::~VornaAsyncAPIService() { Shutdown(); }

int VornaAsyncAPIService::Initialize() {
  if (running_.load()) {
    log_bugcheck("BUGCHECK FAILED: {} : {}", "VornaAsyncAPIService::Initialize", 16);
    std::exit(kBugcheckExitCode);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  accepting_ = true;
  notifier_thread_ = std::thread([this] { NotifierThread(); });
  return 0;
}

void VornaAsyncAPIService::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A listener that came after this would never hear of a change.
  accepting_ = false;
  if (!running_.load()) return;
  running_ = false;
  notifier_thread_.join();
}

void VornaAsyncAPIService::NotifierThread() {
  while (true) {
    ResourceNotifier(*notifier_);
    const auto wake = std::chrono::steady_clock::now() + kPushPeriod;
    // Sleeps in slices of at most 50 ms. With 30 ms left, the last sleep is 30 ms, and a Shutdown
    // is seen within one slice rather than after the full second.
    for (auto now = std::chrono::steady_clock::now(); now < wake && running_.load();
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wake - now,
                                                                              kSleepSlice));
    }
    if (!running_.load()) return;
  }
}

grpc::ServerWriteReactor<vornapi::ResourceChangeInfo>* VornaAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const vornapi::Void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The test runs under mutex_, so a Shutdown cannot land between this check and SetNotifier.
  if (!accepting_.load()) return new ResourceUpdateAbortReactor(kServiceClosing);
  auto* reactor = new ResourceUpdateReactor(context);
  reactor->SetNotifier(notifier_);
  return reactor;
}

grpc::ServerUnaryReactor* VornaAsyncAPIService::ManagedResources(
    grpc::CallbackServerContext* context, const vornapi::Void*,
    vornapi::ManagedResourcesInfo* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (service_) service_->ManagedResources(response);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace vorna
