// The worker's background-work steps: the initialisation, resync and rebuild
// progress the GPU reports for one group, and the consistency-check schedule.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {

// Reads the group the GPU reports on, with its position and end; a negative id means none. Returns
// true only when init, resync or rebuild has finished, which RunWorkerSteps passes on as a change
// that asks for a GPU restart.
bool VornaService::UpdateDgProgress() {
  if (ipc_page_ == nullptr) return false;
  const std::int16_t dg_id = shared_load(&ipc_page_->cc_dg_id);
  if (dg_id < 0) return false;
  const auto found = dg_map_.find(dg_id);
  if (found == dg_map_.end() || !found->second) return false;
  const std::shared_ptr<VornaDriveGroup>& group = found->second;
  const std::uint64_t pos = shared_load(&ipc_page_->cc_pos);
  const std::uint64_t end = shared_load(&ipc_page_->cc_end);

  switch (group->state()) {
    case vornapi::DGS_INIT:
    case vornapi::DGS_RESYNC: {
      spdlog::debug("DG{}: {} {}/{}", dg_id,
                    group->state() == vornapi::DGS_INIT ? "init" : "resync", pos, end);
      // While resync_restart is set, the stored position is left unchanged.
      if (!group->resync_restart()) group->set_sync_pos(pos);
      if (notifier_) notifier_->NotifyChange({vornapi::VORNA_DG});
      // Before completion, clients are only notified and nothing is saved. At pos == end, the
      // background state is reset, the group state recomputed, and the group saved.
      if (pos != end) return false;
      group->ResetBackgroundState();
      group->Update();
      config_->UpdateDriveGroup(group);
      SaveConfigAndNotify();
      return true;
    }
    case vornapi::DGS_RECOVERY: {
      // The GPU's count indexes a 32-entry list: never read beyond it.
      const std::int32_t count = std::clamp(shared_load(&ipc_page_->rebuild_member_count), 0,
                                            static_cast<std::int32_t>(kIpcDriveInstances));
      std::vector<PhysicalDrivePtr> rebuilt;
      for (std::int32_t k = 0; k < count; ++k) {
        const std::int32_t instance = shared_load(&ipc_page_->rebuild_members[k]);
        const PhysicalDrivePtr drive = group->FindPD(instance);
        if (!drive) {
          spdlog::error("PDInst{}: failed to get rebuild pd", instance);
          continue;
        }
        spdlog::debug("PD{}: rebuild {}/{}", drive->pd_id(), pos, end);
        // Every member shares the same position and end.
        if (pos == end) {
          drive->finish_rebuild();
        } else {
          drive->update_rebuild_progress(pos);
        }
        rebuilt.push_back(drive);
      }
      if (notifier_) notifier_->NotifyChange({vornapi::VORNA_PD, vornapi::VORNA_DG});
      if (pos != end) return false;
      group->Update();
      // Only members whose instance was found are saved, and only on completion.
      for (const auto& drive : rebuilt) config_->UpdatePhysicalDrive(drive);
      SaveConfigAndNotify();
      return true;
    }
    default:
      return false;
  }
}

bool VornaService::RunCCScheduler() {
  // Saves only when Schedule reports a change, and true then counts as a change for the worker.
  if (!cc_manager_ || !cc_manager_->Schedule(dg_map_, ipc_page_, gpu_)) return false;
  SaveConfigAndNotify();
  return true;
}

}  // namespace vorna
