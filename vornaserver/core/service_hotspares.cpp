// Hotspare replacement, one step of the worker cycle: a group running without
// full redundancy gets hotspares in place of its members that are no longer
// online, and then rebuilds onto them without an administrator.
#include <spdlog/spdlog.h>

#include <set>
#include <string>
#include <vector>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

bool wants_hotspare(std::int32_t state) {
  return state == vornapi::DGS_DEGRADED || state == vornapi::DGS_PARTIALLY_DEGRADED ||
         state == vornapi::DGS_RECOVERY;
}

}  // namespace

bool VornaService::ReplaceFailedPdsWithHotspares() {
  bool replaced = false;
  for (const auto& [dg_id, group] : dg_map_) {
    if (!group || !wants_hotspare(group->state())) continue;
    if (ReplaceGroupMembersWithHotspares(group)) replaced = true;
  }
  return replaced;
}

bool VornaService::ReplaceGroupMembersWithHotspares(const std::shared_ptr<VornaDriveGroup>& group) {
  const std::int32_t dg_id = group->dg_id();
  std::set<std::string> candidates;
  if (hotspares_.PickHotspare(dg_id, group->GetPDRequiredSectors(), candidates) < 0) return false;

  bool replaced = false;
  // A copy: each swap rewrites a slot of the group's own list.
  const std::vector<PhysicalDrivePtr> members = group->members();
  for (const PhysicalDrivePtr& member : members) {
    if (!member || pd_state_is_online(member->state())) continue;

    // The smallest GUID first. A candidate that names no drive, or a drive
    // that already serves a group, is dropped: binding it here would put one
    // drive into two groups.
    PhysicalDrivePtr hotspare;
    while (!hotspare && !candidates.empty()) {
      const std::string& guid = *candidates.begin();
      const auto found = pd_map_.find(guid);
      if (found == pd_map_.end() || !found->second) {
        spdlog::error("DG{}: hotspare {} not found", dg_id, guid);
      } else if (found->second->dg_id() >= 0) {
        spdlog::error("DG{}: hotspare PD{} is a member of DG{}", dg_id, found->second->pd_id(),
                      found->second->dg_id());
      } else {
        hotspare = found->second;
        break;
      }
      candidates.erase(candidates.begin());
    }
    if (!hotspare) break;

    spdlog::info("DG{}: replace failed PD{} with PD{}", dg_id, member->pd_id(), hotspare->pd_id());
    if (group->SwapMember(member, hotspare) < 0) {
      // The candidate stays for the next replaceable member.
      spdlog::error("Failed to replace PD {} with PD{}", member->pd_id(), hotspare->pd_id());
      continue;
    }
    pending_pd_init_.push_back(hotspare);
    release_after_exit_.push_back(member);
    hotspares_.RemovePD(hotspare->guid());
    hotspares_.SaveToConfig();
    config_->UpdatePhysicalDrive(member);
    config_->UpdateDriveGroup(group);
    SaveConfigAndNotify();
    candidates.erase(hotspare->guid());
    replaced = true;
  }
  return replaced;
}

}  // namespace vorna
