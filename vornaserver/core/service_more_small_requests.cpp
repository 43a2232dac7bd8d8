// The subscription switch, the driver's counters and version, and the two
// answers for the target rpcs that this server does not carry out. Only the
// subscription requests change state, so only they take the service lock;
// none passes the readiness gate.
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/driver_ioctls.h"

namespace vorna {

namespace {

constexpr const char* kTestInfoFailed = "Failed to get test info";
constexpr const char* kNotSupported = "Feature not supported for Windows";

}  // namespace

void VornaService::SetSubscription(bool enabled) {
  const std::lock_guard lock(mutex_);
  config_->EnableSubscription(enabled);
  subscription_enabled_ = enabled;
  // A failed save is the store's to log; the setting stays as asked.
  SaveConfigAndNotify();
  spdlog::info("Subscription: {}", enabled ? "enabled" : "disabled");
}

grpc::Status VornaService::SubscriptionEnable(grpc::ServerContext* /*context*/,
                                              const vornapi::Void* /*request*/,
                                              vornapi::Void* /*reply*/) {
  SetSubscription(true);
  return grpc::Status::OK;
}

grpc::Status VornaService::SubscriptionDisable(grpc::ServerContext* /*context*/,
                                               const vornapi::Void* /*request*/,
                                               vornapi::Void* /*reply*/) {
  SetSubscription(false);
  return grpc::Status::OK;
}

grpc::Status VornaService::Test(grpc::ServerContext* /*context*/,
                                const vornapi::TestRequest* /*request*/,
                                vornapi::TestReply* reply) {
  driver::TestInfoRecord counters;
  // The driver wrapper has logged the failure already.
  if (ioctl_get_test_info(handle_, counters) < 0) {
    return {grpc::StatusCode::INTERNAL, kTestInfoFailed};
  }
  reply->set_total_gpu_request(static_cast<std::int32_t>(counters.total_gpu_requests));
  reply->set_inflight_gpu_request(static_cast<std::int32_t>(counters.inflight_gpu_requests));
  reply->set_total_cpu_request(static_cast<std::int32_t>(counters.total_cpu_requests));
  reply->set_inflight_cpu_request(static_cast<std::int32_t>(counters.inflight_cpu_requests));
  return grpc::Status::OK;
}

grpc::Status VornaService::ExtendedVersion(grpc::ServerContext* /*context*/,
                                           const vornapi::ExtendedVersionRequest* /*request*/,
                                           vornapi::ExtendedVersionReply* reply) {
  // A driver that cannot tell its version still leaves the server's answer
  // useful: the field stays empty, the failure is in the wrapper's log.
  std::string version;
  if (ioctl_get_version(handle_, version) == 0) reply->set_kmod_version(version);
  return grpc::Status::OK;
}

grpc::Status VornaService::NVMeoFTargetStub(grpc::ServerContext* /*context*/,
                                            const google::protobuf::Message* /*request*/,
                                            google::protobuf::Message* /*reply*/) {
  return grpc::Status::OK;
}

grpc::Status VornaService::RemoteTargetStub(grpc::ServerContext* /*context*/,
                                            const google::protobuf::Message* /*request*/,
                                            google::protobuf::Message* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, kNotSupported};
}

}  // namespace vorna
