// The consistency-check requests: settings, the state as shown, and the start
// and stop of a manual task. The CC manager keeps cc_conf in step itself;
// these methods translate the messages, save, and restart the GPU kernels
// when the task changed so that they pick the check up or drop it.
#include <limits>
#include <set>

#include <spdlog/spdlog.h>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/cc_manager.h"

namespace vorna {

namespace {

constexpr const char* kCcAnotherTaskRunning =
    "Failed to start manual CC: Another CC task is running.";
constexpr const char* kCcNoSuitableDgs = "Failed to start manual CC: No suitable DGs for CC.";
constexpr const char* kCcNoRunningTask = "Failed to stop current CC: No running CC task.";

template <typename Ids>
std::set<std::uint32_t> as_id_set(const Ids& ids) {
  return std::set<std::uint32_t>(ids.begin(), ids.end());
}

grpc::Status logged_failure(grpc::StatusCode code, const char* text) {
  spdlog::error("{}", text);
  return {code, text};
}

}  // namespace

grpc::Status VornaService::CCSetScheduleMode(grpc::ServerContext* /*context*/,
                                             const vornapi::CCSetScheduleModeRequest* request,
                                             vornapi::Void* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  cc_manager_->SetScheduleMode(request->mode(), static_cast<std::int64_t>(request->base_epoch()));
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

grpc::Status VornaService::CCSetPolicy(grpc::ServerContext* /*context*/,
                                       const vornapi::CCSetPolicyRequest* request,
                                       vornapi::Void* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  cc_manager_->SetPolicy(request->policy());
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

grpc::Status VornaService::CCSetExcludedDGs(grpc::ServerContext* /*context*/,
                                            const vornapi::CCSetExcludedDGsRequest* request,
                                            vornapi::Void* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  cc_manager_->SetExcludedDGs(as_id_set(request->dg_ids()));
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

grpc::Status VornaService::CCDescribe(grpc::ServerContext* /*context*/,
                                      const vornapi::Void* /*request*/,
                                      vornapi::CCDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  const CCManager& manager = *cc_manager_;
  reply->set_schedule_mode(manager.schedule_mode());
  reply->set_schedule_base_epoch(manager.base_epoch());
  reply->set_cc_policy(manager.policy());
  for (std::uint32_t dg_id : manager.excluded_dgs()) reply->add_excluded_dgs(dg_id);
  reply->set_next_schedule_epoch(manager.GetNextStartEpoch());

  // Always one entry under key 0, running or not, so a client can read the
  // last task's outcome; a sub-task's group uuid only while the group exists.
  vornapi::CCTask& task = (*reply->mutable_cur_tasks())[0];
  task = manager.task();
  for (vornapi::CCSubTask& sub : *task.mutable_sub_tasks()) {
    if (sub.dg_id() > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) continue;
    const auto group = dg_map_.find(static_cast<int>(sub.dg_id()));
    if (group != dg_map_.end() && group->second) sub.set_dg_uuid(group->second->uuid());
  }
  return grpc::Status::OK;
}

grpc::Status VornaService::CCStartManualTask(grpc::ServerContext* /*context*/,
                                             const vornapi::CCStartManualTaskRequest* request,
                                             vornapi::Void* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  const int result =
      cc_manager_->StartManualTask(as_id_set(request->dg_ids()), request->policy(), dg_map_);
  if (result == -os::kEBUSY) {
    return logged_failure(grpc::StatusCode::ALREADY_EXISTS, kCcAnotherTaskRunning);
  }
  if (result < 0) return logged_failure(grpc::StatusCode::NOT_FOUND, kCcNoSuitableDgs);
  SaveConfigAndNotify();
  KickGpuThread(false);
  return grpc::Status::OK;
}

grpc::Status VornaService::CCStopCurrentTask(grpc::ServerContext* /*context*/,
                                             const vornapi::Void* /*request*/,
                                             vornapi::Void* /*reply*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  if (cc_manager_->StopCurrentTask() < 0) {
    return logged_failure(grpc::StatusCode::NOT_FOUND, kCcNoRunningTask);
  }
  SaveConfigAndNotify();
  KickGpuThread(false);
  return grpc::Status::OK;
}

}  // namespace vorna
