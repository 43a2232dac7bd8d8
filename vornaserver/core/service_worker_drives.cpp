// The worker's drive steps: drives the GPU reports failed or missing, the
// periodic health poll, and drives whose internal I/O failed. Each change is
// saved and announced at once, so a crash right after keeps it.
#include <spdlog/spdlog.h>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// The GPU's drive-state words.
constexpr std::int32_t kGpuReportsFailed = 3;
constexpr std::int32_t kGpuReportsMissing = 6;

constexpr std::uint64_t kHealthPollEveryCycles = 32;

}  // namespace

bool VornaService::HandleGpuReportedPdFailures() {
  if (ipc_page_ == nullptr) return false;
  bool changed = false;
  for (const auto& [guid, drive] : pd_map_) {
    if (!drive || drive->dg_id() < 0 || !pd_state_is_online(drive->state())) continue;
    const std::int32_t instance = drive->instance();
    // Only instances the page has a word for; another value would read past it.
    if (instance < 0 || instance >= kIpcDriveInstances) continue;
    const std::int32_t reported = shared_load(&ipc_page_->pd_state[instance]);

    if (reported == kGpuReportsFailed) {
      spdlog::warn("DG{}/PD{}(Inst:{}) failed reported by GPU", drive->dg_id(), drive->pd_id(),
                   instance);
      if (drive->set_marker(vornapi::PDM_BAD) == 0) continue;
      const auto group = dg_map_.find(drive->dg_id());
      if (group != dg_map_.end() && group->second) {
        group->second->Update();
      } else {
        spdlog::error("PD{}: DG{} not found", drive->pd_id(), drive->dg_id());
      }
      config_->UpdatePhysicalDrive(drive);
      SaveConfigAndNotify();
      changed = true;
    } else if (reported == kGpuReportsMissing) {
      spdlog::warn("DG{}/PD{}(Inst:{}) missing reported by GPU", drive->dg_id(), drive->pd_id(),
                   instance);
      const int rc = drive->hot_removed();
      if (rc == -os::kENOTSUP) {
        // A kind without hot removal (a fake drive) goes all the same: kept
        // online, its group would stay optimal while every write leaves it
        // out. Offline, it is rebuilt once the administrator brings it back.
        spdlog::warn("PD{}(Inst:{}) cannot be hot-removed; mark offline", drive->pd_id(), instance);
        drive->set_marker(vornapi::PDM_OFFLINE);
        if (const auto group = dg_map_.find(drive->dg_id()); group != dg_map_.end() && group->second) {
          group->second->Update();
        }
      } else if (rc < 0) {
        // Nothing changes on a failure: the GPU keeps reporting the drive
        // missing and the next cycle tries again.
        spdlog::warn("PD{}(Inst:{}): hot-remove failed: {}", drive->pd_id(), instance, rc);
        continue;
      } else {
        spdlog::info("PD{}(Inst:{}): hot-removed", drive->pd_id(), instance);
      }
      release_after_exit_.push_back(drive);
      config_->UpdatePhysicalDrive(drive);
      SaveConfigAndNotify();
      changed = true;
    }
  }
  return changed;
}

bool VornaService::PollPdHealth() {
  if (worker_cycles_ % kHealthPollEveryCycles != 0) return false;
  bool changed = false;
  // Every drive is asked, also after one has answered true.
  for (const auto& [guid, drive] : pd_map_) {
    if (drive && drive->check_smart()) changed = true;
  }
  return changed;
}

bool VornaService::CheckInternalIoFailures() {
  bool changed = false;
  for (const auto& [guid, drive] : pd_map_) {
    if (!drive || !drive->internal_io_failed() || !pd_state_is_usable(drive->state())) continue;
    spdlog::error("Failed to internal IO to PD{}; mark offline", drive->pd_id());
    drive->set_marker(vornapi::PDM_OFFLINE);
    release_after_exit_.push_back(drive);
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    changed = true;
  }
  return changed;
}

}  // namespace vorna
