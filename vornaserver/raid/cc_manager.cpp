/*
 * Runs consistency checks over drive groups, one sub-task per group, and keeps the task and its
 * settings in the configuration. A task is started by the schedule or by hand. On each Schedule
 * call it follows the current group through the GPU's shared IPC page and turns the GPU's event
 * list into events. It moves on to the next checkable group when the current check completes, is
 * aborted or loses its group. Per-group error marks stay set until a check completes on the group
 * or they are cleared. One instance is shared through GetInstance, and MakeCcLink gives others
 * weak access to it.
 */
#include "vornaserver/raid/cc_manager.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "vornaserver/base/process_state.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/cc_event_list.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/raid/cc_entry_event.h"
#include "vornaserver/raid/cc_schedule.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// The shared instance; a process reset empties it, so the next GetInstance builds a new one.
std::atomic<std::shared_ptr<CCManager>> instance_holder;

// Seconds since the clock's epoch; the time source used when none is given.
std::int64_t platform_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             os::clock().now().time_since_epoch())
      .count();
}

void record_event(std::uint64_t code, const EventKeys& keys) {
  if (auto db = VornaEventDB::GetInstance()) db->AddEvent(code, keys);
}

EventKeys group_keys(std::uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

// The states a check runs in.
bool checkable(std::int32_t state) {
  return state == vornapi::DGS_OPTIMAL || state == vornapi::DGS_PARTIALLY_DEGRADED;
}

// The two policies a check follows as given; any other value, CCP_NONE included, falls through to
// a default.
bool acted_on(std::int32_t policy) {
  return policy == vornapi::CCP_STOP_ON_ERROR || policy == vornapi::CCP_AUTO_FIX;
}

}  // namespace

// The request wins when it is acted on, then the configured policy, then stop-on-error. For
// example, requested CCP_NONE with configured auto-fix gives auto-fix.
vornapi::CCPolicy cc_run_policy(std::int32_t requested, std::int32_t configured) {
  if (acted_on(requested)) return static_cast<vornapi::CCPolicy>(requested);
  if (acted_on(configured)) return static_cast<vornapi::CCPolicy>(configured);
  return vornapi::CCP_STOP_ON_ERROR;
}

std::shared_ptr<CCManager> CCManager::GetInstance() {
  // Under the creation lock an existing instance is returned first, so concurrent first calls
  // build only one.
  const auto creation_lock = lock_singleton_creation();
  if (auto existing = instance_holder.load()) return existing;
  auto config = VornaConfig::GetInstance();
  if (!config) {
    spdlog::error("CCManager: no configuration");
    return nullptr;
  }
  auto instance = std::make_shared<CCManager>(std::move(config),
                                              ResourceUpdateNotifier::GetInstance());
  instance_holder.store(instance);
  // The reset hook only empties the holder; anyone still holding the shared pointer keeps its
  // instance.
  register_process_reset([] { instance_holder.store(nullptr); });
  return instance;
}

CCManager::CCManager(std::shared_ptr<VornaConfig> config,
                     std::shared_ptr<ResourceUpdateNotifier> notifier, EpochSource now)
    : config_(std::move(config)),
      notifier_(std::move(notifier)),
      now_(now ? std::move(now) : EpochSource(platform_epoch)) {
  auto& conf = cc_conf();
  schedule_mode_ = conf.schedule_mode();
  base_epoch_ = static_cast<std::int64_t>(conf.base_epoch());
  policy_ = conf.policy();
  task_ = conf.cur_task();
  // A stored CCP_NONE is replaced by stop-on-error and written back to the configuration.
  if (policy_ == vornapi::CCP_NONE) {
    policy_ = vornapi::CCP_STOP_ON_ERROR;
    conf.set_policy(policy_);
  }
  excluded_dgs_.insert(conf.excluded_dgs().begin(), conf.excluded_dgs().end());
  spdlog::debug("CCManager initialized");
}

// ---- Starting and stopping.

void CCManager::build_sub_tasks(const DriveGroupMap& dgs,
                                const std::set<std::uint32_t>* requested) {
  // Rebuilds the list from scratch. Null entries and RAID0 groups never get a sub-task.
  task_.clear_sub_tasks();
  for (const auto& [id, group] : dgs) {
    if (!group) continue;
    const auto dg_id = static_cast<std::uint32_t>(id);
    if (group->mode() == vornapi::DGM_RAID0) {
      spdlog::debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    // A non-empty request selects exactly its groups and ignores exclusions; a null or empty one
    // takes every group not excluded. Requested ids with no group are skipped silently.
    if (requested != nullptr && !requested->empty()) {
      if (requested->count(dg_id) == 0) {
        spdlog::debug("DG{}: not included in manual CC", id);
        continue;
      }
    } else if (excluded_dgs_.count(dg_id) != 0) {
      spdlog::debug("DG{}: excluded from CC", id);
      continue;
    }
    auto& sub = *task_.add_sub_tasks();
    sub.set_dg_id(dg_id);
    sub.set_end_pos(group->GetPDSyncSectors());
  }
}

void CCManager::start_task(vornapi::CCPolicy policy, bool manual) {
  spdlog::info("Scheduling new CC task");
  const std::int64_t at = now();
  task_.set_running(true);
  task_.set_manual(manual);
  task_.set_started_epoch(at);
  task_.set_end_epoch(0);
  task_.set_policy(policy);
  task_.set_cur_idx(0);
  // Both callers start a task only after checking that a sub-task exists, so index 0 is in range
  // here.
  auto& first = *task_.mutable_sub_tasks(0);
  first.set_started_epoch(at);
  // The task is saved before the start event is recorded, so the configuration already shows it
  // running.
  SaveTask();
  record_event(event_code::kDg12xCcStart, group_keys(first.dg_id()));
}

int CCManager::StartManualTask(const std::set<std::uint32_t>& dg_ids, vornapi::CCPolicy policy,
                               const DriveGroupMap& dgs) {
  // A running task, manual or scheduled, refuses a new one with -EBUSY. If filtering leaves no
  // group, the result is -ENOENT.
  if (task_.running()) return -os::kEBUSY;
  build_sub_tasks(dgs, &dg_ids);
  if (task_.sub_tasks_size() == 0) return -os::kENOENT;
  start_task(cc_run_policy(policy, policy_), true);
  return 0;
}

int CCManager::StopCurrentTask() {
  if (!task_.running()) return -os::kENOENT;
  task_.set_running(false);
  // Only sub-tasks that were started and not yet ended get the aborted-manually event. The list is
  // then cleared, so the stored task keeps no sub-tasks.
  for (auto& sub : *task_.mutable_sub_tasks()) {
    if (sub.started_epoch() > 0 && sub.end_epoch() == 0) {
      EndSubTask(true, sub, event_code::kDgCcAbortedManually);
    }
  }
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  SaveTask();
  return 0;
}

// Copies the whole task into the configuration. Task changes end with this call, while settings
// write their own fields.
void CCManager::SaveTask() { *cc_conf().mutable_cur_task() = task_; }

// ---- Following a running task.

vornapi::CCSubTask* CCManager::current_sub_task() {
  // An index out of range, for example from a stored task, gives null.
  const int idx = task_.cur_idx();
  if (idx < 0 || idx >= task_.sub_tasks_size()) return nullptr;
  return task_.mutable_sub_tasks(idx);
}

void CCManager::finish_task() {
  task_.set_running(false);
  task_.set_end_epoch(now());
  SaveTask();
  spdlog::info("CC task finished");
}

// Resets the unreadable-list count for whatever runs next. Empty keys mean the group id alone.
void CCManager::EndSubTask(bool aborted, vornapi::CCSubTask& sub, std::uint64_t code,
                           const EventKeys& keys) {
  unreadable_lists_ = 0;
  sub.set_end_epoch(now());
  sub.set_aborted(aborted);
  record_event(code, keys.empty() ? group_keys(sub.dg_id()) : keys);
}

void CCManager::end_on_inactive_group(vornapi::CCSubTask& sub, std::int32_t state) {
  EventKeys keys = group_keys(sub.dg_id());
  keys["dg_st"] = dg_state_str(state);
  EndSubTask(true, sub, event_code::kDgCcAbortedDgInactive, keys);
}

void CCManager::AdvanceTask(const DriveGroupMap& dgs) {
  // Starts each later sub-task in turn. A deleted group, or one not in a checkable state, ends at
  // once with its abort event after its start event. The first checkable one becomes current and
  // is saved. With none left, the task finishes.
  for (int idx = task_.cur_idx() + 1; idx < task_.sub_tasks_size(); ++idx) {
    auto& sub = *task_.mutable_sub_tasks(idx);
    sub.set_started_epoch(now());
    record_event(event_code::kDg12xCcStart, group_keys(sub.dg_id()));
    const auto group = dgs.find(static_cast<int>(sub.dg_id()));
    if (group == dgs.end() || !group->second) {
      EndSubTask(true, sub, event_code::kDgCcAbortedDgDeletion);
      continue;
    }
    if (checkable(group->second->state())) {
      task_.set_running(true);
      task_.set_cur_idx(idx);
      SaveTask();
      return;
    }
    end_on_inactive_group(sub, group->second->state());
  }
  finish_task();
}

bool CCManager::HandleGpuEvents(const DriveGroupMap& dgs, IPCPage* ipc,
                                const std::shared_ptr<GPUDevice>& gpu) {
  // Acts only when a task runs, the GPU is checking this sub-task's group and its pending flag is
  // up; otherwise it returns false and changes nothing.
  auto* sub = current_sub_task();
  if (!task_.running() || sub == nullptr || ipc == nullptr || !gpu) return false;
  const std::int16_t cc_dg_id = shared_load(&ipc->cc_dg_id);
  if (cc_dg_id < 0 || static_cast<std::uint32_t>(cc_dg_id) != sub->dg_id()) return false;
  if (shared_load(&ipc->cc_event_pending) == 0) return false;
  const auto group = dgs.find(cc_dg_id);
  if (group == dgs.end() || !group->second) return false;

  std::uint32_t count = 0;
  const std::uint64_t* entries = nullptr;
  // A failed fetch leaves the flag up, so the next call retries until give_up_unreadable_list
  // reaches its limit.
  if (fetch_event_list(*gpu, count, entries) != 0) {
    spdlog::error("DG{}: Failed to fetch event list", cc_dg_id);
    return give_up_unreadable_list(dgs, *ipc, *gpu, *sub);
  }
  // A readable list resets the failure count; each entry becomes an event and adds to the
  // sub-task's error total.
  unreadable_lists_ = 0;
  for (std::uint32_t i = 0; i < count; ++i) RaiseCCEntryEvent(*group->second, entries[i]);
  sub->set_nr_cc_errors(sub->nr_cc_errors() + count);

  bool changed = false;
  // Only the last entry's kind decides a stop on error. Otherwise the check stops only once the
  // running total exceeds kMaxCcErrorsPerGroup.
  const bool last_unfixed =
      count > 0 && static_cast<std::int32_t>(entries[count - 1] >> 56) == CCE_FOUND_INCONSISTENT;
  if (last_unfixed || sub->nr_cc_errors() > kMaxCcErrorsPerGroup) {
    EndSubTask(true, *sub,
               last_unfixed ? event_code::kDgCcAbortedStopOnError
                            : event_code::kDgCcAbortedInconsist);
    // Either stop marks the group and moves on to the next sub-task; true tells the caller that
    // the task changed.
    SetCCError(sub->dg_id());
    AdvanceTask(dgs);
    changed = true;
  }
  // The list is emptied before the flag is lowered, so the GPU code never
  // sees a lowered flag over entries the host has already taken.
  clear_event_list(*gpu, count);
  shared_store(&ipc->cc_event_pending, std::uint16_t{0});
  return changed;
}

// Counts consecutive unreadable lists; below kMaxUnreadableEventLists it returns false and leaves
// the flag for the next call.
bool CCManager::give_up_unreadable_list(const DriveGroupMap& dgs, IPCPage& ipc, GPUDevice& gpu,
                                        vornapi::CCSubTask& sub) {
  if (++unreadable_lists_ < kMaxUnreadableEventLists) return false;
  spdlog::error("DG{}: CC aborted: event list unreadable after {} tries", sub.dg_id(),
                unreadable_lists_);
  // Findings that cannot be read may hold inconsistencies: the check ends as
  // one stopped on an error would, and the group stays marked until a check
  // completes on it.
  EndSubTask(true, sub, event_code::kDgCcAbortedStopOnError);
  SetCCError(sub.dg_id());
  // What the list holds is dropped with the check, or the next check would
  // take it for its own. Where even that fails, the flag stays up and the
  // next check ends the same way.
  if (clear_event_list(gpu, kCcEventCapacity) == 0) {
    shared_store(&ipc.cc_event_pending, std::uint16_t{0});
  }
  // The task moves on whether or not the list could be cleared.
  AdvanceTask(dgs);
  return true;
}

bool CCManager::schedule_running(const DriveGroupMap& dgs, IPCPage* ipc,
                                 const std::shared_ptr<GPUDevice>& gpu) {
  // GPU findings are taken first; if they ended the sub-task, nothing more is done this call.
  if (HandleGpuEvents(dgs, ipc, gpu)) return true;
  auto* sub = current_sub_task();
  if (sub == nullptr) {
    // A task restored with an index past its sub-tasks has nothing to follow.
    spdlog::error("CC task has no sub-task {}", task_.cur_idx());
    finish_task();
    return true;
  }
  // If the current group was deleted or has left a checkable state, its sub-task ends aborted and
  // the next one starts.
  const auto group = dgs.find(static_cast<int>(sub->dg_id()));
  if (group == dgs.end() || !group->second) {
    EndSubTask(true, *sub, event_code::kDgCcAbortedDgDeletion);
    AdvanceTask(dgs);
    return true;
  }
  if (!checkable(group->second->state())) {
    end_on_inactive_group(*sub, group->second->state());
    AdvanceTask(dgs);
    return true;
  }
  // Without the IPC page, or while the GPU is on another group, progress cannot be read and the
  // call waits.
  if (ipc == nullptr) return false;
  const std::int16_t cc_dg_id = shared_load(&ipc->cc_dg_id);
  if (cc_dg_id < 0 || static_cast<std::uint32_t>(cc_dg_id) != sub->dg_id()) return false;

  const std::uint64_t pos = shared_load(&ipc->cc_pos);
  const std::uint64_t end = shared_load(&ipc->cc_end);
  sub->set_cur_pos(pos);
  spdlog::debug("DG{}: CC progress {}/{}", cc_dg_id, pos, end);
  // Progress short of the end only records the position and notifies watchers, and returns false
  // as the task did not move on.
  if (pos != end) {
    if (notifier_) notifier_->NotifyChange({vornapi::VORNA_CC});
    return false;
  }
  // The GPU raises the flag before it writes its end, so findings of the
  // last rows may have come since the look above, or may not have been
  // readable then: they are taken before the check counts as complete, or
  // they would be lost (and handed to the next check as its own).
  if (shared_load(&ipc->cc_event_pending) != 0) {
    if (HandleGpuEvents(dgs, ipc, gpu)) return true;
    // A flag still up after handling means the list was not readable this time, so completion
    // waits for a later call.
    if (shared_load(&ipc->cc_event_pending) != 0) return false;
  }
  // A completed check clears any error mark left on the group by an earlier check.
  EndSubTask(false, *sub, event_code::kDg12xCcCompleted);
  (*cc_conf().mutable_dg_cc_error())[sub->dg_id()] = false;
  AdvanceTask(dgs);
  return true;
}

bool CCManager::schedule_idle(const DriveGroupMap& dgs) {
  // Starts a scheduled task only when it is due and some group is eligible. cc_run_policy maps
  // CCP_NONE or an unknown stored policy to stop-on-error.
  if (!cc_schedule_due(schedule_mode_, now(), base_epoch_)) return false;
  if (dgs.empty()) return false;
  build_sub_tasks(dgs, nullptr);
  if (task_.sub_tasks_size() == 0) return false;
  start_task(cc_run_policy(policy_, policy_), false);
  return true;
}

bool CCManager::Schedule(const DriveGroupMap& dgs, IPCPage* ipc,
                         const std::shared_ptr<GPUDevice>& gpu) {
  // True when this call started, advanced or finished a task.
  return task_.running() ? schedule_running(dgs, ipc, gpu) : schedule_idle(dgs);
}

std::optional<CcCoverage> CCManager::Coverage() const {
  const int idx = task_.cur_idx();
  // No coverage while idle or while the stored index is out of range.
  if (!task_.running() || idx < 0 || idx >= task_.sub_tasks_size()) return std::nullopt;
  const auto& sub = task_.sub_tasks(idx);
  // A task stored by an older run may carry any number as its policy.
  return CcCoverage{static_cast<std::int32_t>(sub.dg_id()),
                    static_cast<std::uint8_t>(cc_run_policy(task_.policy(), policy_)),
                    sub.cur_pos()};
}

// ---- Settings and error marks.

void CCManager::SetScheduleMode(vornapi::CCScheduleMode mode, std::int64_t base_epoch) {
  // Kept in memory and in the configuration; a running task goes on unaffected.
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  cc_conf().set_schedule_mode(mode);
  cc_conf().set_base_epoch(static_cast<std::uint64_t>(base_epoch));
}

void CCManager::SetPolicy(vornapi::CCPolicy policy) {
  policy_ = policy;
  cc_conf().set_policy(policy);
}

void CCManager::SetExcludedDGs(const std::set<std::uint32_t>& dg_ids) {
  // Replaces the whole set; it applies to the next scheduled build, not to a non-empty manual
  // request.
  excluded_dgs_ = dg_ids;
  auto& list = *cc_conf().mutable_excluded_dgs();
  list.Clear();
  for (const std::uint32_t id : dg_ids) list.Add(id);
}

std::int64_t CCManager::GetNextStartEpoch() const {
  return cc_next_start_epoch(schedule_mode_, now(), base_epoch_);
}

// A group with no entry counts as unmarked.
bool CCManager::HasCCError(std::uint32_t dg_id) const {
  const auto& marks = cc_conf().dg_cc_error();
  const auto found = marks.find(dg_id);
  return found != marks.end() && found->second;
}

void CCManager::SetCCError(std::uint32_t dg_id) { (*cc_conf().mutable_dg_cc_error())[dg_id] = true; }

void CCManager::ClearCCError(std::uint32_t dg_id) {
  (*cc_conf().mutable_dg_cc_error())[dg_id] = false;
}

CcLink MakeCcLink(const std::shared_ptr<CCManager>& manager) {
  // The link holds only a weak pointer, so it does not keep the manager alive. Once the manager is
  // gone, running gives nullopt and clear_error does nothing.
  std::weak_ptr<CCManager> weak = manager;
  CcLink link;
  link.running = [weak]() -> std::optional<CcCoverage> {
    const auto m = weak.lock();
    return m ? m->Coverage() : std::nullopt;
  };
  link.clear_error = [weak](std::int32_t dg_id) {
    // A negative group id is ignored rather than converted.
    if (const auto m = weak.lock(); m && dg_id >= 0) m->ClearCCError(static_cast<std::uint32_t>(dg_id));
  };
  return link;
}

}  // namespace vorna
