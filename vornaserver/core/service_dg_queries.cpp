// The drive groups as the API shows them: one in detail, all or chosen ones
// in brief, and their ids. Read-only; the values of one reply come from one
// moment under the service lock, the IPC page's bytes as they stand then.
#include <algorithm>
#include <string>

#include <spdlog/spdlog.h>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// The fields the detailed and the brief record share, filled alike.
template <typename Record>
void fill_group_record(const VornaDriveGroup& group, const IPCPage* page, const CCManager* cc,
                       Record& record) {
  // Works for any record type that has these setters; each caller adds the fields only its own
  // record has. With a null page or CC manager, the rebuilding id is -1 and both CC flags are
  // false.
  const std::int32_t dg_id = group.dg_id();
  record.set_dg_id(dg_id);
  record.set_block_num(group.block_num());
  record.set_free_block_num(group.free_block_num());
  record.set_used_block_num(group.used_block_num());
  record.set_mode(static_cast<vornapi::DriveGroupMode>(group.mode()));
  record.set_state(static_cast<vornapi::DriveGroupState>(group.state()));
  for (const PhysicalDrivePtr& drive : group.members()) record.add_pd_ids(drive->pd_id());
  record.set_vd_num(static_cast<std::int32_t>(group.vds().size()));
  record.set_sync_cur_pos(group.sync_pos());
  record.set_sync_end_pos(group.GetPDSyncSectors());
  // cc_dg_id is one value for the whole page, so every record in a reply carries the same
  // rebuilding group id, not one per group.
  record.set_rebuilding_dg_id(page != nullptr ? shared_load(&page->cc_dg_id) : -1);
  // active_dg has kIpcDriveGroups entries, so a group id outside 0 to kIpcDriveGroups-1 must not
  // index it; such a group reports cc_running false.
  const bool has_slot = page != nullptr && dg_id >= 0 && dg_id < kIpcDriveGroups;
  record.set_cc_running(has_slot &&
                        shared_load(&page->active_dg[dg_id].bytes[kDgRecordCcPolicy]) != 0);
  // The sign test keeps negative ids away from the unsigned cast, where -1 would become
  // 4294967295.
  record.set_cc_error(cc != nullptr && dg_id >= 0 &&
                      cc->HasCCError(static_cast<std::uint32_t>(dg_id)));
  record.set_uuid(group.uuid());
}

}  // namespace

grpc::Status VornaService::DriveGroupDescribe(grpc::ServerContext* /*context*/,
                                              const vornapi::DriveGroupDescribeRequest* request,
                                              vornapi::DriveGroupDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const auto found = dg_map_.find(request->dg_id());
  // A key that maps to a null group counts as not found, just as a missing key does.
  if (found == dg_map_.end() || !found->second) {
    const std::string message = "DG" + std::to_string(request->dg_id()) + " not found";
    spdlog::warn("DriveGroupDescribe: {}", message);
    return {grpc::StatusCode::NOT_FOUND, message};
  }
  const VornaDriveGroup& group = *found->second;
  vornapi::DriveGroupInfo& info = *reply->mutable_drive_group();
  fill_group_record(group, ipc_page_, cc_manager_.get(), info);
  (*info.mutable_attrs())["rebuild_speed"] = rebuild_speed_str(group.rebuild_speed());
  info.set_is_rescue_mode_enabled(group.has_flag(vornapi::DGF_RESCUE));
  info.set_is_readonly_mode_enabled(group.has_flag(vornapi::DGF_READONLY));
  return grpc::Status::OK;
}

grpc::Status VornaService::ListDG(grpc::ServerContext* /*context*/,
                                  const vornapi::DriveGroupListRequest* request,
                                  vornapi::DriveGroupListReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // Every named id is checked before any record is added, so one unknown id fails the whole
  // request with no partial list.
  if (!request->all()) {
    for (const std::int32_t dg_id : request->dg_ids()) {
      if (dg_map_.count(dg_id) != 0) continue;
      const std::string message = "DG" + std::to_string(dg_id) + " not found";
      spdlog::warn("ListDG: {}", message);
      return {grpc::StatusCode::NOT_FOUND, message};
    }
  }
  const auto& wanted = request->dg_ids();
  // Records come out in the map's key order, not in request order, and an id named twice still
  // yields one record, because the walk is over the map.
  for (const auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    // A linear search of the requested ids for each group: the cost grows with groups times ids.
    if (!request->all() && std::find(wanted.begin(), wanted.end(), dg_id) == wanted.end()) continue;
    fill_group_record(*group, ipc_page_, cc_manager_.get(), *reply->add_drive_groups());
  }
  return grpc::Status::OK;
}

grpc::Status VornaService::DriveGroupListID(grpc::ServerContext* /*context*/,
                                            const vornapi::DriveGroupListIDRequest* /*request*/,
                                            vornapi::DriveGroupListIDReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  // Lists every key of the map as it stands, with no null check and no readiness data beyond the
  // gate.
  for (const auto& [dg_id, group] : dg_map_) reply->add_dg_ids(dg_id);
  return grpc::Status::OK;
}

}  // namespace vorna
