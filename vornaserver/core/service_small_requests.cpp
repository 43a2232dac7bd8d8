// The requests that answer from build constants and a few flags. They take
// no lock, so that a client can tell a busy or inactive service from a dead
// one: the flags and the subscription setting are atomic copies, the UUID
// halves are fixed once the configuration is loaded.
#include "vornaserver/base/process_state.h"
#include "vornaserver/core/service_constants.h"
#include "vornaserver/core/vorna_service.h"

namespace vorna {

grpc::Status VornaService::Version(grpc::ServerContext* /*context*/,
                                   const vornapi::VersionRequest* /*request*/,
                                   vornapi::VersionReply* reply) {
  const auto& stored = config_->message();
  reply->set_server_version(server_version);
  reply->set_uuid_low(stored.uuid_low());
  reply->set_uuid_high(stored.uuid_high());
  reply->set_gpu_type(kServerGpuType);
  reply->set_product_line(kProductLine);
  return grpc::Status::OK;
}

grpc::Status VornaService::Ping(grpc::ServerContext* /*context*/,
                                const vornapi::PingRequest* request, vornapi::PingReply* reply) {
  reply->set_seed(request->seed() ^ kPingConstant);
  return grpc::Status::OK;
}

grpc::Status VornaService::ServiceStatus(grpc::ServerContext* /*context*/,
                                         const vornapi::ServiceStatusRequest* /*request*/,
                                         vornapi::ServiceStatusReply* reply) {
  reply->set_service_ready(activated());
  reply->set_controller_available(true);
  reply->set_need_reboot(reboot_for_mcdm() || reboot_for_hags());
  // The service's copy, not the configuration message: the subscription
  // requests rewrite that under the lock while this reads unlocked.
  reply->set_subscription_enabled(subscription_enabled_.load());
  return grpc::Status::OK;
}

}  // namespace vorna
