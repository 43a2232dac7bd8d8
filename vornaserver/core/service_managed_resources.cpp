// The snapshot of everything the service manages: drives, groups, virtual
// drives and the consistency check, read under the service lock so that a
// client sees one consistent picture. Objects name each other by uuid, and a
// uuid of something that does not exist is 0.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

namespace {

using GroupMap = std::map<int, std::shared_ptr<VornaDriveGroup>>;

// Byte offsets into drive.smart_log() for the two values below: the critical warning at 0 and the
// percentage used at 5.
constexpr std::size_t kSmartCriticalWarning = 0;
constexpr std::size_t kSmartPercentUsed = 5;

// No group is under initialisation, resync or rebuild.
constexpr std::int32_t kNoBackgroundJob = -1;

// Takes a 64-bit id so that signed drive ids and the CC manager's unsigned ids share one lookup;
// anything outside int range returns null before the cast, so 4294967295 from an exclusion list
// finds nothing instead of wrapping to -1. A key mapped to a null group also gives null.
const VornaDriveGroup* find_group(const GroupMap& groups, std::int64_t dg_id) {
  if (dg_id < std::numeric_limits<int>::min() || dg_id > std::numeric_limits<int>::max()) {
    return nullptr;
  }
  const auto group = groups.find(static_cast<int>(dg_id));
  return group != groups.end() ? group->second.get() : nullptr;
}

// 0 stands for no group, as for a job id of -1.
std::uint64_t group_uuid(const GroupMap& groups, std::int64_t dg_id) {
  const VornaDriveGroup* group = find_group(groups, dg_id);
  return group != nullptr ? group->uuid() : 0;
}

// Global (-1) ends the walk: a global hotspare names no groups. Ids of groups
// that no longer exist are skipped.
void fill_hotspare_roles(const HotspareManager& hotspares, const GroupMap& groups,
                         const std::string& guid, vornapi::PhysicalDrive* pd) {
  // std::set keeps the ids ascending, and -1 sorts below any group id, so a global entry is met
  // first and the drive gets no group uuids at all. When GetHotspareDGs fails, the drive is shown
  // with no hotspare role.
  std::set<std::int32_t> dg_ids;
  if (hotspares.GetHotspareDGs(guid, dg_ids) < 0) return;
  for (std::int32_t dg_id : dg_ids) {
    if (dg_id == kGlobalHotspareGroup) {
      pd->set_is_global_hotspare(true);
      return;
    }
    if (const VornaDriveGroup* group = find_group(groups, dg_id)) pd->add_hotspares(group->uuid());
  }
}

// One per snapshot, copied into every drive record; it keeps its defaults when there is no IPC
// page.
struct BackgroundJob {
  std::int32_t dg_id = kNoBackgroundJob;
  std::uint64_t dg_uuid = 0;
};

void fill_drive(const VornaPhysicalDrive& drive, const GroupMap& groups,
                const HotspareManager& hotspares, const BackgroundJob& job,
                vornapi::PhysicalDrive* pd) {
  pd->set_uuid(drive.uuid());
  pd->set_pd_id(drive.pd_id());
  pd->set_dg_id(drive.dg_id());
  pd->set_guid(drive.guid());
  pd->set_slot_id(drive.led_slot_id());
  pd->set_state(static_cast<vornapi::PhysicalDriveState>(drive.state()));
  pd->set_type(static_cast<vornapi::PhysicalDriveType>(drive.pd_type()));
  pd->set_model(drive.model());
  pd->set_sector_num(drive.usable_sectors());
  pd->set_dev_path(drive.dev_path());
  pd->set_numa_node(drive.get_numa_node());
  pd->set_rebuild_cur_pos(drive.rebuild_pos());
  // Without a valid SMART log, wearout and critical_warning stay at their message defaults.
  if (drive.smart_valid()) {
    pd->set_wearout(drive.smart_log()[kSmartPercentUsed]);
    pd->set_critical_warning(drive.smart_log()[kSmartCriticalWarning]);
  }
  pd->set_is_locating(drive.has_flag(vornapi::PDF_LOCATING));
  pd->set_serial(drive.serial());

  // A drive in no existing group gets dg_uuid 0 and DGS_UNKNOWN.
  const VornaDriveGroup* group = find_group(groups, drive.dg_id());
  pd->set_dg_uuid(group != nullptr ? group->uuid() : 0);
  pd->set_dg_state(group != nullptr ? static_cast<vornapi::DriveGroupState>(group->state())
                                    : vornapi::DGS_UNKNOWN);
  // The end position is given only for a drive in PDS_REBUILD inside an existing group, and it is
  // the group's sync length; any other drive shows kNoRebuildPos.
  pd->set_rebuild_end_pos(group != nullptr && drive.state() == vornapi::PDS_REBUILD
                              ? group->GetPDSyncSectors()
                              : kNoRebuildPos);
  pd->set_rebuilding_dg_id(job.dg_id);
  pd->set_rebuilding_dg_uuid(job.dg_uuid);
  fill_hotspare_roles(hotspares, groups, drive.guid(), pd);
}

void fill_group_attrs(const VornaDriveGroup& group, vornapi::DriveGroup* dg) {
  auto& attrs = *dg->mutable_attrs();
  // The rebuild speed is the only attribute taken from the group itself.
  attrs["rebuild_speed"] = rebuild_speed_str(group.rebuild_speed());
  // The other background speeds and features cannot be set on this system:
  // clients are shown their fixed values.
  for (const char* key :
       {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"}) {
    attrs[key] = "normal";
  }
  attrs["auto_failover"] = "DISABLE";
  attrs["spdk_bdev"] = "DISABLE";
}

void fill_group(const VornaDriveGroup& group, vornapi::DriveGroup* dg) {
  dg->set_uuid(group.uuid());
  dg->set_dg_id(group.dg_id());
  dg->set_mode(static_cast<vornapi::DriveGroupMode>(group.mode()));
  dg->set_state(static_cast<vornapi::DriveGroupState>(group.state()));
  dg->set_block_num(group.block_num());
  dg->set_free_block_num(group.free_block_num());
  dg->set_used_block_num(group.used_block_num());
  for (const PhysicalDrivePtr& member : group.members()) {
    // An empty member slot still adds 0, so each uuid's index matches its member slot.
    dg->add_pd_uuids(member ? member->uuid() : 0);
  }
  dg->set_vd_num(static_cast<std::int32_t>(group.vds().size()));
  fill_group_attrs(group, dg);
  dg->set_sync_cur_pos(group.sync_pos());
  dg->set_sync_end_pos(group.GetPDSyncSectors());
  // Both write-cache values are fixed at true, not read from the group.
  dg->set_cur_vwc(true);
  dg->set_saved_vwc(true);
}

void fill_virtual_drive(const VornaDriveGroup& group, const VornaVirtualDrive& vd,
                        vornapi::VirtualDrive* out) {
  out->set_uuid(vd.uuid());
  out->set_vd_id(vd.vd_id());
  out->set_dg_id(static_cast<std::int32_t>(vd.dg_id()));
  out->set_block_num(vd.block_num());
  out->set_dg_uuid(group.uuid());
  out->set_dev_path(vd.GetDisplayPath(true));
  out->set_vd_state(static_cast<vornapi::DriveGroupState>(vd.GetState()));
}

void fill_consistency_check(const CCManager& manager, const GroupMap& groups,
                            vornapi::ConsistencyCheck* cc) {
  vornapi::ConsistencyCheckSetting* setting = cc->mutable_setting();
  setting->set_schedule_mode(manager.schedule_mode());
  setting->set_schedule_base_epoch(manager.base_epoch());
  setting->set_next_schedule_epoch(manager.GetNextStartEpoch());
  setting->set_cc_policy(manager.policy());
  // Every excluded id is listed, but a uuid is added only for a group that still exists, so the
  // two lists can differ in length and their indexes need not match.
  for (std::uint32_t dg_id : manager.excluded_dgs()) {
    setting->add_excluded_dg_ids(dg_id);
    if (const VornaDriveGroup* group = find_group(groups, dg_id)) {
      setting->add_excluded_dg_uuids(group->uuid());
    }
  }

  // Always one entry under key 0, running or not, so that a client can read
  // the last task's outcome.
  const vornapi::CCTask task = manager.task();
  // operator[] creates the entry when it is missing, so key 0 is always present in the reply.
  vornapi::ConsistencyCheckTaskInfo& info = (*cc->mutable_cur_tasks())[0];
  info.set_running(task.running());
  info.set_started_epoch(task.started_epoch());
  info.set_end_epoch(task.end_epoch());
  info.set_policy(task.policy());
  info.set_cur_idx(task.cur_idx());
  for (const vornapi::CCSubTask& sub : task.sub_tasks()) {
    const VornaDriveGroup* group = find_group(groups, sub.dg_id());
    // Sub-tasks of groups that no longer exist are left out of the reply.
    if (group == nullptr) continue;
    vornapi::ConsistencyCheckSubTask* out = info.add_sub_tasks();
    out->set_dg_id(sub.dg_id());
    out->set_dg_uuid(group->uuid());
    out->set_cur_pos(sub.cur_pos());
    out->set_end_pos(sub.end_pos());
    out->set_started_epoch(sub.started_epoch());
    out->set_end_epoch(sub.end_epoch());
    out->set_aborted(sub.aborted());
    out->set_nr_cc_errors(sub.nr_cc_errors());
  }
}

}  // namespace

// No readiness gate: this also answers before activation, with the drive, group and virtual-drive
// lists still filled, but with no CC fields or consistency-check block.
void VornaService::ManagedResources(vornapi::ManagedResourcesInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The IPC page and the CC manager exist only while activated; after a stop
  // or an undone activation `ipc_page_` still points at released memory.
  const IPCPage* page = activated_ ? ipc_page_ : nullptr;
  const CCManager* cc_manager = activated_ ? cc_manager_.get() : nullptr;

  BackgroundJob job;
  // The job is read once, so every drive record shows the same rebuilding group.
  if (page != nullptr) {
    job.dg_id = shared_load(&page->cc_dg_id);
    job.dg_uuid = group_uuid(dg_map_, job.dg_id);
  }
  for (const auto& [guid, drive] : pd_map_) {
    if (drive) fill_drive(*drive, dg_map_, hotspares_, job, info->add_pds());
  }

  for (const auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    vornapi::DriveGroup* dg = info->add_dgs();
    fill_group(*group, dg);
    // The same slot bound as in the queries keeps an out-of-range group id from indexing
    // active_dg.
    if (page != nullptr && dg_id >= 0 && dg_id < kIpcDriveGroups) {
      dg->set_cc_running(shared_load(&page->active_dg[dg_id].bytes[kDgRecordCcPolicy]) != 0);
    }
    if (cc_manager != nullptr && dg_id >= 0) {
      dg->set_cc_error(cc_manager->HasCCError(static_cast<std::uint32_t>(dg_id)));
    }
  }

  // A second walk puts all the group records before any virtual drive; the drives come out grouped
  // by group id, then in the group's own vd order.
  for (const auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    for (const auto& [vd_id, vd] : group->vds()) fill_virtual_drive(*group, vd, info->add_vds());
  }

  if (cc_manager != nullptr) fill_consistency_check(*cc_manager, dg_map_, info->mutable_cc_info());
}

}  // namespace vorna
