// The configuration requests: the chassis LED configuration and the keys of
// self-encrypting drives, chosen by the request's type. Keys go in and can be
// removed, but only the GUIDs that have one ever come back out.
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/led/vorna_led_manager.h"

namespace vorna {

namespace {

// A delete with these flags removes the keys of every drive.
constexpr std::uint32_t kSedDeleteAll = 1;
// Single-GUID deletes always mean the drive's first locking range.
constexpr std::uint32_t kSedDeleteRange = 0;

constexpr const char* kLedConfigMissing = "LED config does not exist";
constexpr const char* kSedKeyMissing = " not found in SED key map";

grpc::Status unknown_type(vornapi::ConfigType type) {
  return {grpc::StatusCode::NOT_FOUND,
          "Unknown config type: " + std::to_string(static_cast<int>(type))};
}

}  // namespace

grpc::Status VornaService::ConfigEdit(grpc::ServerContext* /*context*/,
                                      const vornapi::ConfigEditRequest* request,
                                      vornapi::ConfigEditReply* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  switch (request->type()) {
    case vornapi::CT_LED: {
      // An unset member reads as the empty configuration.
      const vornapi::LedConfig& led = request->led_conf();
      if (led_manager_) led_manager_->SetConfig(led);
      config_->SetLedConfig(led);
      break;
    }
    case vornapi::CT_SED:
      for (const auto& [guid, keys] : request->sed_conf().key_map()) {
        for (const auto& [range, key] : keys.range_key()) config_->SetSedKey(guid, range, key);
      }
      break;
    default:
      return unknown_type(request->type());
  }
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

grpc::Status VornaService::ConfigDescribe(grpc::ServerContext* /*context*/,
                                          const vornapi::ConfigDescribeRequest* request,
                                          vornapi::ConfigDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  const vornapi::VornaConfig& stored = config_->message();
  switch (request->type()) {
    case vornapi::CT_LED:
      if (!led_manager_ || !led_manager_->IsConfigSet()) {
        return {grpc::StatusCode::NOT_FOUND, kLedConfigMissing};
      }
      *reply->mutable_led_conf() = stored.led_conf();
      return grpc::Status::OK;
    case vornapi::CT_SED:
      for (const auto& entry : stored.sed_conf().key_map()) {
        reply->mutable_sed_reply()->add_guids(entry.first);
      }
      return grpc::Status::OK;
    default:
      return unknown_type(request->type());
  }
}

grpc::Status VornaService::ConfigDelete(grpc::ServerContext* /*context*/,
                                        const vornapi::ConfigDeleteRequest* request,
                                        vornapi::ConfigDeleteReply* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  switch (request->type()) {
    case vornapi::CT_LED:
      if (led_manager_) led_manager_->ClearConfig();
      config_->message().clear_led_conf();
      break;
    case vornapi::CT_SED: {
      const vornapi::SedDeleteRequest& sed = request->sed_req();
      if (sed.flags() == kSedDeleteAll) {
        config_->message().mutable_sed_conf()->mutable_key_map()->clear();
        break;
      }
      if (!config_->HasSedKey(sed.guid(), kSedDeleteRange)) {
        return {grpc::StatusCode::NOT_FOUND, sed.guid() + kSedKeyMissing};
      }
      config_->DeleteSedKey(sed.guid(), kSedDeleteRange);
      break;
    }
    default:
      return unknown_type(request->type());
  }
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

}  // namespace vorna
