#include "vornaserver/core/vorna_service.h"

#include <algorithm>

#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {

VornaService::VornaService(VornaHandlePtr handle, std::shared_ptr<VornaConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count)
    : undo_list_(new ShutdownCleaner, DeleteShutdownCleaner),
      led_manager_(VornaLedManager::GetInstance(handle)),
      handle_(std::move(handle)),
      config_(std::move(config)),
      notifier_(std::move(notifier)),
      cpu_count_(std::min(cpu_count, kMaxServiceCpus)) {}

VornaService::~VornaService() {
  // A stop refused after a GPU assertion, or no stop at all, leaves both
  // threads running; a joinable thread here would end the process.
  if (worker_thread_.joinable() || gpu_thread_.joinable()) JoinServiceThreads();
  // The undo callbacks reset members of this object: they must run while
  // those still exist, not when the list itself is destroyed among them.
  undo_list_->Run();
}

void VornaService::SaveConfigAndNotify() {
  config_->Save(&pd_map_);
  if (notifier_) {
    notifier_->NotifyChange(
        {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD, vornapi::VORNA_CC});
  }
}

grpc::Status VornaService::ReadinessGate() const {
  if (reboot_for_mcdm_) return {grpc::StatusCode::UNAVAILABLE, kNotActivatedMcdm};
  if (reboot_for_hags_) return {grpc::StatusCode::UNAVAILABLE, kNotActivatedHags};
  if (!activated_) return {grpc::StatusCode::UNAVAILABLE, kNotActivated};
  return grpc::Status::OK;
}

}  // namespace vorna
