// The hand-over from a holder of the service lock to the GPU thread: ask for
// a new run of the GPU kernels (or the thread's end), wait until the GPU
// thread has taken the request up, then bring the kernel driver's groups and
// virtual drives in line with what the GPU now serves.
#include <spdlog/spdlog.h>

#include <chrono>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/raid/vorna_virtual_drive.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// How often a waiting kicker looks at the assert marks on its own, in case
// the GPU asserts while nobody is left to wake it.
constexpr auto kKickRecheck = std::chrono::seconds(1);

}  // namespace

std::vector<int>& pending_dg_destroys() {
  static std::vector<int> ids;
  return ids;
}

bool VornaService::GpuAsserted() const {
  return ipc_page_ != nullptr && gpu_asserted(ipc_page_);
}

void VornaService::KickGpuThread(bool shutdown) {
  std::unique_lock gpu_lock(gpu_mutex_);
  if (!gpu_thread_enabled_) return;
  // The kernels never return after an assertion: waiting for them would hold
  // the service lock for good. A shutdown still ends the thread, parked or
  // not (the GPU stays as the GPU code left it): its stop joins it next.
  if (GpuAsserted()) {
    spdlog::warn("GPU Asserted: kick gpu thread ignored");
    if (shutdown) {
      gpu_thread_enabled_ = false;
      gpu_signals_.wake.notify_all();
    }
    return;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread_enabled_ = false;

  const std::uint64_t kick = ++gpu_kicks_made_;
  shared_store(&ipc_page_->requested_version, shared_load(&ipc_page_->requested_version) + 1);
  gpu_signals_.wake.notify_all();
  while (gpu_kicks_taken_ < kick) {
    if (GpuAsserted()) {
      spdlog::warn("GPU Asserted: kick gpu thread ignored");
      return;
    }
    gpu_signals_.done.wait_for(gpu_lock, kKickRecheck);
  }

  for (const int dg_id : pending_dg_destroys()) {
    ioctl_dg_destroy(handle_, static_cast<std::uint32_t>(dg_id));
  }
  pending_dg_destroys().clear();

  if (!shutdown) ResumeVirtualDrivesAfterKick();
  spdlog::debug("kick gpu thread End");
}

void VornaService::ResumeVirtualDrivesAfterKick() {
  for (auto& [dg_id, dg] : dg_map_) {
    const bool active = dg_state_is_active(dg->state());
    for (auto& [vd_id, vd] : dg->vds()) {
      if (active) {
        // Once per virtual drive, as the driver expects after a restart.
        dg->Resume();
        if (vd.started()) {
          vd.Resume();
        } else {
          vd.Start();
        }
      } else if (vd.started()) {
        vd.Stop();
      }
    }
  }
  for (const auto& [key, backend] : cache_to_backend_) {
    if (backend == nullptr) continue;
    const auto cache = backend_to_cache_.find(static_cast<int>(backend->vd_key()));
    if (cache == backend_to_cache_.end() || cache->second == nullptr) continue;
    if (backend->started() && cache->second->started()) backend->SetupStripeCache(false);
  }
}

}  // namespace vorna
