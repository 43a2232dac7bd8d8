// The end of the service's life: whether it may stop, and the stop itself,
// which takes the virtual drives' disks offline, ends both threads, stops the
// drive groups in the kernel driver, saves the configuration and undoes the
// activation.
#include <system_error>

#include <spdlog/spdlog.h>

#include "vornaserver/base/task_group.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

constexpr const char* kGpuAssertedText = "GPU Asserted: Force shutdown required.";

}  // namespace

bool VornaService::PrepareShutdown() {
  std::lock_guard lock(mutex_);
  if (!activated_) return true;
  if (GpuAsserted()) {
    spdlog::warn(kGpuAssertedText);
    return false;
  }
  for (auto& [dg_id, group] : dg_map_) {
    for (auto& [vd_id, vd] : group->vds()) {
      if (group->CheckVD(vd_id) < 0) {
        spdlog::warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return false;
      }
    }
  }
  return true;
}

void VornaService::Stop() {
  std::unique_lock lock(mutex_);
  if (!activated_) return;
  if (GpuAsserted()) {
    spdlog::warn(kGpuAssertedText);
    return;
  }

  // The groups are stopped through the GPU code, which must be running.
  if (adaptive_gpu_kernel_) {
    keep_gpu_kernel_ = true;
    if (gpu_kernel_exited_) KickGpuThread(false);
  }

  for (auto& [dg_id, group] : dg_map_) {
    for (auto& [vd_id, vd] : group->vds()) set_disk_offline(vd.GetDevPath(), true);
  }

  // A worker cycle may be waiting for the lock: let it finish, it leaves at
  // the top of its next cycle.
  worker_running_ = false;
  lock.unlock();
  if (worker_thread_.joinable()) worker_thread_.join();
  lock.lock();

  for (auto& [cache_key, cached] : cache_to_backend_) {
    if (cached->RemoveStripeCache(false, nullptr) < 0) {
      spdlog::warn("Failed to remove cache of DG{}/VD{}", cached->dg_id(), cached->vd_id());
    }
  }

  KickGpuThread(true);
  if (gpu_thread_.joinable()) gpu_thread_.join();
  // The GPU may have asserted since the look above: what it left is not
  // stopped, and the groups are not saved clean, so the next start resyncs.
  if (GpuAsserted()) {
    spdlog::warn(kGpuAssertedText);
    return;
  }

  for (auto& [dg_id, group] : dg_map_) {
    for (auto& [vd_id, vd] : group->vds()) group->StopVD(vd_id);
    group->Stop();
  }
  for (auto& [dg_id, group] : dg_map_) {
    if (!group->has_flag(vornapi::DGF_INCONSISTENT)) {
      group->set_flags(group->flags() & ~static_cast<std::uint32_t>(vornapi::DGF_DIRTY));
    }
    config_->UpdateDriveGroup(group);
  }
  cc_manager_->SaveTask();
  SaveConfigAndNotify();

  // The links point into the groups' drives: they go first.
  cache_to_backend_.clear();
  backend_to_cache_.clear();
  dg_map_.clear();
  {
    // Releasing a drive stops its workers and may wait on its device: all at once.
    TaskGroup releases;
    for (auto& [guid, drive] : pd_map_) {
      try {
        releases.Run([drive = std::move(drive)]() mutable {
          drive.reset();
          return 0;
        });
      } catch (const std::system_error&) {
        // No thread for it: the dropped task has released the drive here.
      }
    }
    releases.Wait();
  }
  pd_map_.clear();

  activated_ = false;
  undo_list_->Run();
}

void VornaService::JoinServiceThreads() {
  worker_running_ = false;
  if (worker_thread_.joinable()) worker_thread_.join();
  {
    std::lock_guard gpu_lock(gpu_mutex_);
    gpu_thread_enabled_ = false;
    // Running kernels are watched until the requested version moves: move it,
    // as a shutdown kick does, or the join waits for ever. After an assertion
    // the page stays as the GPU code left it; the parked run ends on its own.
    if (ipc_page_ != nullptr && !GpuAsserted()) {
      shared_store(&ipc_page_->requested_version,
                   shared_load(&ipc_page_->requested_version) + 1);
    }
    gpu_signals_.wake.notify_all();
  }
  if (gpu_thread_.joinable()) gpu_thread_.join();
}

}  // namespace vorna
