// Placeholder until the GPU thread is built: it only waits for its shutdown.
#include "vornaserver/core/vorna_service.h"

namespace vorna {

std::vector<int>& pending_dg_destroys() {
  static std::vector<int> ids;
  return ids;
}

void VornaService::GpuThread() {
  std::unique_lock lock(gpu_mutex_);
  gpu_signals_.wake.wait(lock, [this] { return !gpu_thread_enabled_; });
  gpu_signals_.done.notify_all();
}

void VornaService::KickGpuThread(bool shutdown) {
  std::lock_guard lock(gpu_mutex_);
  if (shutdown) gpu_thread_enabled_ = false;
  gpu_signals_.wake.notify_all();
}

void VornaService::CheckGpuAssertion() {}

}  // namespace vorna
