// The GPU thread: waits for a kick, prepares the next run of the GPU kernels
// (group records, configuration, newly active groups, pending drives), runs
// them until the next kick, then finishes what must wait for the kernels to
// be gone. It takes only gpu_mutex_, and touches the groups and drives only
// while a kicker, who holds the service lock, waits for it.
#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "vornaserver/base/task_group.h"
#include "vornaserver/core/diagnostic_report.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Runs one step of the GPU thread; false, after an error log, when it threw.
// Nothing may end the thread this way: kickers wait on it under the service
// lock, and an exception leaving a thread ends the process.
template <class Body>
bool gpu_step(const char* what, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("gpu thread: {} failed: {}", what, e.what());
  } catch (...) {
    spdlog::error("gpu thread: {} failed", what);
  }
  return false;
}

}  // namespace

void VornaService::GpuThread() {
  spdlog::info("gpu thread: started");
  gpu_->SelectDevice();
  std::unique_lock gpu_lock(gpu_mutex_);
  for (;;) {
    if (!gpu_thread_enabled_) break;
    if (GpuAsserted()) {
      WaitAsAsserted(gpu_lock);
      break;
    }
    const std::uint64_t requested = shared_load(&ipc_page_->requested_version);
    const std::uint64_t current = shared_load(&ipc_page_->current_version);
    if (current == requested) {
      // Every kick made so far is served by the run that ended (or was
      // refused) and by the steps after it.
      gpu_kicks_taken_ = gpu_kicks_made_;
      gpu_signals_.done.notify_all();
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, current);
      gpu_->ProcessUnmapQueue();
      gpu_signals_.wake.wait(gpu_lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", current, requested);
    // The kicks this run serves: a later one changes the requested version
    // again and ends the run.
    const std::uint64_t serving = gpu_kicks_made_;
    GpuRunRequest request;
    if (!gpu_step("PrepareGpuRun", [&] { PrepareGpuRun(request.changed_queues); })) {
      // No run over a page half prepared: the kicks are answered as a failed
      // launch answers them, and the next kick prepares again.
      shared_store(&ipc_page_->current_version, requested);
      gpu_kernel_exited_ = true;
      gpu_kicks_taken_ = serving;
      gpu_signals_.done.notify_all();
      continue;
    }

    gpu_kernel_exited_ = false;
    request.all_groups_idle = AllDgsIdle();
    spdlog::info("gpu thread: launch gpu kernel");
    // The member keeps the triple as user, kernel, device.
    request.ipc_page = DmaAddr{.user = ipc_page_addr_[0], .device = ipc_page_addr_[2],
                               .kernel = ipc_page_addr_[1]};
    request.cpu_count = static_cast<std::uint32_t>(cpu_count_);
    request.queue_limit = kernel_queue_limit_;
    request.keep_resident = keep_gpu_kernel_;
    // Asked under gpu_mutex_: a run parked after an assertion ends only when
    // the service is going away.
    request.leave_parked = [this] { return !gpu_thread_enabled_; };
    // Kickers released by the launch (kernels running) find their kick taken;
    // when the launch returns at once they can only go on once this thread
    // waits again, after the steps below.
    gpu_kicks_taken_ = serving;
    if (!gpu_step("launch_gpu_kernels",
                  [&] { launch_gpu_kernels(*gpu_, gpu_lock, gpu_signals_, request); })) {
      gpu_signals_.done.notify_all();
    }
    if (GpuAsserted()) continue;  // the GPU stays as the GPU code left it

    spdlog::info("gpu thread: gpu kernel exited");
    gpu_kernel_exited_ = true;
    gpu_step("FinishGpuRun", [this] { FinishGpuRun(); });
  }
  gpu_kicks_taken_ = gpu_kicks_made_;
  gpu_signals_.done.notify_all();
  spdlog::info("gpu thread: exited");
}

void VornaService::PrepareGpuRun(ChangedQueueSet& changed_queues) {
  for (auto& [dg_id, dg] : dg_map_) {
    dg->Update();
    config_->UpdateDriveGroup(dg);
    if (!dg_state_is_active(dg->state()) || dg->members().empty() || dg->vds().empty()) continue;
    for (const auto& pd : dg->members()) {
      if (pd == nullptr) continue;
      if (pd->state() != vornapi::PDS_ONLINE && pd->state() != vornapi::PDS_OFFLINE) continue;
      if (kernel_queue_limit_ == 0 || pd->nr_queues() < kernel_queue_limit_) {
        kernel_queue_limit_ = pd->nr_queues();
      }
    }
  }
  SaveConfigAndNotify();

  // A slot whose active record has no members and whose staged one has.
  std::vector<std::shared_ptr<VornaDriveGroup>> newly_active;
  for (int slot = 0; slot < kIpcDriveGroups; ++slot) {
    if (shared_load(&ipc_page_->active_dg[slot].bytes[kDgRecordMemberCount]) != 0) continue;
    if (shared_load(&ipc_page_->staged_dg[slot].bytes[kDgRecordMemberCount]) == 0) continue;
    if (const auto it = dg_map_.find(slot); it != dg_map_.end() && it->second) {
      newly_active.push_back(it->second);
    }
  }
  // The kernels are stopped: nothing reads the records while they change.
  std::memcpy(ipc_page_->active_dg, ipc_page_->staged_dg, sizeof(ipc_page_->active_dg));
  shared_fence();
  shared_store(&ipc_page_->current_version, shared_load(&ipc_page_->requested_version));

  changed_queues.clear();
  for (const auto& dg : newly_active) {
    dg->Reset();
    dg->SetupQueuePairs(*dma_space_, changed_queues);
  }
  InitPendingDrives(changed_queues);
}

void VornaService::InitPendingDrives(ChangedQueueSet& changed_queues) {
  std::mutex queues_mutex;
  TaskGroup tasks;
  for (const auto& pd : pending_pd_init_) {
    if (pd == nullptr) continue;
    auto setup = [&pd, &queues_mutex, &changed_queues] {
      pd->disable();
      pd->setup_doorbell_forward();
      pd->reset();
      std::lock_guard lock(queues_mutex);
      pd->reset_qps(changed_queues);
      return 0;
    };
    try {
      tasks.Run(setup);
    } catch (const std::system_error& e) {
      // No thread to be had: the drive is set up here, after the others.
      spdlog::warn("gpu thread: PD{} is set up on this thread: {}", pd->pd_id(), e.what());
      setup();
    }
  }
  tasks.Wait();
  pending_pd_init_.clear();
}

void VornaService::FinishGpuRun() {
  for (auto& [dg_id, dg] : dg_map_) dg->FlushVolatileWriteCache();
  for (const auto& pd : release_after_exit_) {
    if (pd != nullptr) pd->clear_doorbell_forward();
  }
  release_after_exit_.clear();
  gpu_->ProcessUnmapQueue();
}

void VornaService::WaitAsAsserted(std::unique_lock<std::mutex>& gpu_lock) {
  while (gpu_thread_enabled_) {
    gpu_kicks_taken_ = gpu_kicks_made_;
    gpu_signals_.done.notify_all();
    gpu_signals_.wake.wait(gpu_lock);
  }
}

void VornaService::CheckGpuAssertion() { check_gpu_assertion(ipc_page_); }

}  // namespace vorna
