// The activation's group steps: the configured drive groups rebuilt over the
// drives already in `pd_map_`, their virtual drives in id order, and the
// stripe-cache links between those drives.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "vornaserver/core/restore_check.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

int vd_key(const VornaVirtualDrive& vd) {
  return static_cast<int>(
      driver::virtual_drive_key(vd.dg_id(), static_cast<std::uint32_t>(vd.vd_id())));
}

// A group's virtual-drive entries by their first block (then by id). New
// drives go after every block an entry holds, so ids and blocks need not
// rise together.
std::vector<const vornapi::VirtualDriveConfig*> in_block_order(
    const google::protobuf::Map<std::int32_t, vornapi::VirtualDriveConfig>& entries) {
  std::vector<const vornapi::VirtualDriveConfig*> ordered;
  for (const std::int32_t vd_id : sorted_keys(entries)) ordered.push_back(&entries.at(vd_id));
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return a->block_offset() < b->block_offset();
  });
  return ordered;
}

}  // namespace

int VornaService::RestoreDriveGroups() {
  // Checked as a whole first: a link may name a group restored later.
  if (const int rc = check_restorable_groups(config_->message()); rc != 0) return rc;
  // A copy: restoring a group writes its live state back into the table.
  const auto groups = config_->message().dg_map();
  for (const std::int32_t dg_id : sorted_keys(groups)) {
    if (const int rc = RestoreDriveGroup(groups.at(dg_id)); rc != 0) return rc;
  }
  RestoreStripeCacheLinks();
  return 0;
}

int VornaService::RestoreDriveGroup(const vornapi::DriveGroupConfig& entry) {
  std::vector<PhysicalDrivePtr> members(entry.physical_drives_map().size());
  for (const std::int32_t position : sorted_keys(entry.physical_drives_map())) {
    const std::string& guid = entry.physical_drives_map().at(position);
    const auto found = pd_map_.find(guid);
    if (found == pd_map_.end()) {
      spdlog::error("Device not found: guid = {}", guid);
      return -os::kEIO;
    }
    spdlog::debug("Found disk[{}] with SubNQN: {}", position, guid);
    members[static_cast<std::size_t>(position)] = found->second;
  }

  auto group = VornaDriveGroup::Create(entry.dg_id(), entry.mode(), entry.block_num(), members,
                                       ipc_page_, handle_, entry.flags(), entry.uuid(),
                                       entry.sync_pos(), entry.init_type(), entry.rebuild_speed(),
                                       MakeCcLink(cc_manager_), GroupOrigin::kRestored);
  if (!group) {
    spdlog::error("Failed to create DG{}: {}", entry.dg_id(), -os::kEAGAIN);
    return -os::kEAGAIN;
  }
  group->SetRebuildSpeed(entry.rebuild_speed());
  if (const int rc = group->Start(); rc < 0) {
    spdlog::error("Failed to create DG{}: {}", entry.dg_id(), rc);
    return rc;
  }

  for (const PhysicalDrivePtr& member : group->members()) {
    if (member->state() == vornapi::PDS_ONLINE || member->state() == vornapi::PDS_REBUILD) {
      pending_pd_init_.push_back(member);
    }
  }

  // In the order of their blocks. A drive the group refuses stays in the
  // configuration with its data: its blocks stay taken, so that the drives
  // after it line up and no new drive is ever placed over it.
  for (const vornapi::VirtualDriveConfig* vd_entry : in_block_order(entry.virtual_drives_map())) {
    VornaVirtualDrive* vd = group->CreateVD(*vd_entry);
    if (vd == nullptr) {
      spdlog::error("DG{}/VD{} could not be restored", entry.dg_id(), vd_entry->vd_id());
      group->ReserveBlocks(vd_entry->block_offset(), vd_entry->block_num());
      continue;
    }
    if (vd_entry->cache_dg_vd_id() >= 0) cache_to_backend_[vd_entry->cache_dg_vd_id()] = vd;
  }

  config_->UpdateDriveGroup(group);
  dg_map_.try_emplace(entry.dg_id(), std::move(group));
  return 0;
}

void VornaService::RestoreStripeCacheLinks() {
  for (auto it = cache_to_backend_.begin(); it != cache_to_backend_.end();) {
    const int cache_key = it->first;
    VornaVirtualDrive* cached = it->second;
    const auto group = dg_map_.find(cache_key >> 16);
    VornaVirtualDrive* cache =
        group == dg_map_.end() ? nullptr : group->second->FindVD(cache_key & 0xFFFF);
    if (cache == nullptr) {
      // Its cache drive was refused while being restored: no link to make.
      spdlog::error("DG{}/VD{}: stripe cache DG{}/VD{} is not there", cached->dg_id(),
                    cached->vd_id(), cache_key >> 16, cache_key & 0xFFFF);
      it = cache_to_backend_.erase(it);
      continue;
    }
    cached->set_cache_vd(cache);
    cache->set_backend_vd(cached);
    backend_to_cache_[vd_key(*cached)] = cache;
    ++it;
  }
}

}  // namespace vorna
