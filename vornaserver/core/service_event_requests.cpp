// The event requests only translate between the API messages and the event
// database the activation opened; the database keeps its own error log, and
// these add the line that says which request failed.
#include <spdlog/spdlog.h>

#include <vector>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/events/event_db.h"

namespace vorna {

namespace {

constexpr const char* kListFailed = "Failed to retrieve events from Event DB";
constexpr const char* kPurgeFailed = "Failed to purge events from Event DB";

void CopyEvent(const EventRecord& record, vornapi::EventInfo& info) {
  info.set_id(record.id);
  info.set_epoch(record.epoch);
  info.set_severity(record.severity);
  info.set_message_version(record.message_version);
  info.set_event_type(record.event_type);
  auto& keys = *info.mutable_event_keys();
  for (const auto& [key, value] : record.keys) keys[key] = value;
}

}  // namespace

grpc::Status VornaService::EventList(grpc::ServerContext* /*context*/,
                                     const vornapi::EventListRequest* request,
                                     vornapi::EventListReply* reply) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // Rows read before a failure are dropped with it: a partial listing would
  // pass for the whole span.
  std::vector<EventRecord> events;
  if (event_db_->ListEvents(request->starttime(), request->endtime(), request->severity(),
                            events) < 0) {
    spdlog::error("{}", kListFailed);
    return {grpc::StatusCode::INTERNAL, kListFailed};
  }
  for (const EventRecord& event : events) CopyEvent(event, *reply->add_event_list());
  return grpc::Status::OK;
}

grpc::Status VornaService::EventDelete(grpc::ServerContext* /*context*/,
                                       const vornapi::EventDeleteRequest* request,
                                       vornapi::Void* /*reply*/) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  if (event_db_->PurgeEvents(request->epoch(), request->entries()) < 0) {
    spdlog::error("{}", kPurgeFailed);
    return {grpc::StatusCode::INTERNAL, kPurgeFailed};
  }
  return grpc::Status::OK;
}

grpc::Status VornaService::EventJson(grpc::ServerContext* /*context*/,
                                     const vornapi::EventJsonRequest* /*request*/,
                                     vornapi::EventJsonReply* reply) {
  const std::lock_guard lock(mutex_);
  // Not gated, so it also runs while there is no database: an empty
  // catalogue then, rather than opening one behind the activation's back.
  if (!event_db_) return grpc::Status::OK;
  auto& catalogue = *reply->mutable_eventjson_map();
  for (const auto& [name, entity] : event_db_->eventjson_map()) catalogue[name] = entity;
  return grpc::Status::OK;
}

}  // namespace vorna
