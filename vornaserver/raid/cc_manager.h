// The consistency-check manager, one per process: it decides when a check
// runs and over which drive groups (one sub-task per group, in ascending id),
// tells the group records which group is under check, follows the GPU's
// progress through the IPC page, turns the GPU's findings into events, and
// ends, advances or aborts the check. Settings, error marks and the task live
// in the configuration's cc_conf as well, so that an interrupted task resumes
// after a restart; the manager never saves the configuration itself.
// No lock of its own: every call is made under the service mutex.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/events/event_catalogue.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {

class GPUDevice;
class ResourceUpdateNotifier;
struct IPCPage;

// The service's drive groups by id.
using DriveGroupMap = std::map<int, std::shared_ptr<VornaDriveGroup>>;
// Wall-clock seconds since 1970 UTC.
using EpochSource = std::function<std::int64_t()>;

// More entries than this for one group end its check.
inline constexpr std::uint32_t kMaxCcErrorsPerGroup = 64;
// Reads of the GPU's pending findings that may fail in a row before the
// group's check ends without them (the step runs once a second and reads
// up to twice).
inline constexpr int kMaxUnreadableEventLists = 20;

// The policy a check runs with, always one the GPU code acts on (a group
// record's policy byte of 0 means that no check runs). A policy outside the
// enumeration counts as none; none takes `configured`, and a configured
// policy that is none or outside the enumeration runs as stop-on-error, the
// manager's own default.
vornapi::CCPolicy cc_run_policy(std::int32_t requested, std::int32_t configured);

class CCManager {
 public:
  // The instance, created on the first call from the process-wide
  // configuration and notifier; empty (logged) when there is no configuration.
  // The process cleaner drops it.
  static std::shared_ptr<CCManager> GetInstance();

  // Takes its settings and task from `config`'s cc_conf (created when
  // absent); a policy of none becomes stop-on-error, there as well. `now`
  // defaults to the platform clock.
  CCManager(std::shared_ptr<VornaConfig> config, std::shared_ptr<ResourceUpdateNotifier> notifier,
            EpochSource now = {});
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // The periodic step. While a task runs: takes in the GPU's findings and
  // progress and ends, advances or aborts the current sub-task. Otherwise
  // starts a task when the schedule says so. True when the task changed (the
  // caller then saves the configuration and rewrites the group records).
  // `ipc` and `gpu` may be null: the GPU's side is then not looked at.
  bool Schedule(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu);
  // A task over the requested groups (all groups not excluded when `dg_ids`
  // is empty), run with cc_run_policy(policy, the manager's policy). 0;
  // -os::kEBUSY while a task runs; -os::kENOENT when no group qualifies.
  int StartManualTask(const std::set<std::uint32_t>& dg_ids, vornapi::CCPolicy policy,
                      const DriveGroupMap& dgs);
  // 0; -os::kENOENT when no task runs.
  int StopCurrentTask();
  // Copies the task into the configuration.
  void SaveTask();

  void SetScheduleMode(vornapi::CCScheduleMode mode, std::int64_t base_epoch);
  // The running task keeps the policy it started with.
  void SetPolicy(vornapi::CCPolicy policy);
  void SetExcludedDGs(const std::set<std::uint32_t>& dg_ids);
  // The next scheduled start as shown (see cc_schedule.h).
  std::int64_t GetNextStartEpoch() const;
  // Whether the group's last check ended on inconsistencies.
  bool HasCCError(std::uint32_t dg_id) const;
  void ClearCCError(std::uint32_t dg_id);

  // The check running now on some group, as its group record needs it.
  std::optional<CcCoverage> Coverage() const;

  const vornapi::CCTask& task() const { return task_; }
  vornapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  std::int64_t base_epoch() const { return base_epoch_; }
  vornapi::CCPolicy policy() const { return policy_; }
  const std::set<std::uint32_t>& excluded_dgs() const { return excluded_dgs_; }

 private:
  vornapi::CCConfig& cc_conf() { return *config_->message().mutable_cc_conf(); }
  const vornapi::CCConfig& cc_conf() const { return config_->message().cc_conf(); }
  std::int64_t now() const { return now_(); }

  // Fills the sub-task list; `requested` is null for a scheduled start.
  void build_sub_tasks(const DriveGroupMap& dgs, const std::set<std::uint32_t>* requested);
  void start_task(vornapi::CCPolicy policy, bool manual);
  // The current sub-task, or null when the index points at none.
  vornapi::CCSubTask* current_sub_task();
  void finish_task();
  bool schedule_running(const DriveGroupMap& dgs, IPCPage* ipc,
                        const std::shared_ptr<GPUDevice>& gpu);
  bool schedule_idle(const DriveGroupMap& dgs);
  bool HandleGpuEvents(const DriveGroupMap& dgs, IPCPage* ipc,
                       const std::shared_ptr<GPUDevice>& gpu);
  // After one more failed read: true (the task changed) once there were too
  // many, the sub-task then ended without its findings.
  bool give_up_unreadable_list(const DriveGroupMap& dgs, IPCPage& ipc, GPUDevice& gpu,
                               vornapi::CCSubTask& sub);
  void AdvanceTask(const DriveGroupMap& dgs);
  // Ends the sub-task and records `code`, with `keys` or else the group's id.
  void EndSubTask(bool aborted, vornapi::CCSubTask& sub, std::uint64_t code,
                  const EventKeys& keys = {});
  // Ends a sub-task whose group left the states a check runs in.
  void end_on_inactive_group(vornapi::CCSubTask& sub, std::int32_t state);
  void SetCCError(std::uint32_t dg_id);

  std::shared_ptr<VornaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  EpochSource now_;
  vornapi::CCScheduleMode schedule_mode_ = vornapi::CCS_OFF;
  std::int64_t base_epoch_ = 0;
  vornapi::CCPolicy policy_ = vornapi::CCP_NONE;
  std::set<std::uint32_t> excluded_dgs_;
  vornapi::CCTask task_;
  // Failed reads of the current sub-task's findings since the last good one.
  int unreadable_lists_ = 0;
};

// The link a drive group is created with: it asks `manager` (while it lives)
// which check runs and clears the group's error mark.
CcLink MakeCcLink(const std::shared_ptr<CCManager>& manager);

}  // namespace vorna
