// The worker thread: the service core's once-a-second clock. Each cycle takes
// the service lock (without waiting, unless the last checked cycle lies more
// than 3 seconds back), runs the periodic steps, decides whether the GPU
// kernels must restart or may stop, trims the event table, and outside the
// lock looks for a GPU assertion.
#include <spdlog/spdlog.h>

#include <exception>
#include <type_traits>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

using Clock = std::chrono::steady_clock;

// A request may keep the lock this long before the worker waits for it.
constexpr auto kLockPatience = std::chrono::seconds(3);
constexpr auto kCycle = std::chrono::milliseconds(1000);
// A stop is noticed within one slice of the cycle's sleep.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);

constexpr std::uint64_t kTrimEveryCycles = 8;
constexpr int kKeptEvents = 1000;

Clock::time_point steady_now() { return os::clock().steady_now(); }

// Runs `body` and passes on its answer (false for a body without one); an
// escaping exception is logged and counts as false.
template <class Body>
bool guarded(const char* what, Body&& body) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return false;
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    spdlog::error("worker thread: {} failed: {}", what, e.what());
  } catch (...) {
    spdlog::error("worker thread: {} failed", what);
  }
  return false;
}

}  // namespace

void VornaService::WorkerThread() {
  spdlog::info("worker thread: started");
  if (gpu_) gpu_->SelectDevice();
  Clock::time_point last_checked = steady_now();
  while (worker_running_) {
    RunWorkerCycle(last_checked);
    guarded("CheckGpuAssertion", [this] { CheckGpuAssertion(); });
    SleepWorkerSecond();
    ++worker_cycles_;
  }
}

void VornaService::RunWorkerCycle(Clock::time_point& last_checked) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (steady_now() - last_checked <= kLockPatience) return;
    lock.lock();
    // A stop may have come while the cycle waited for the lock: it has taken
    // the virtual drives' disks offline and is joining this thread.
    if (!worker_running_) return;
  }
  last_checked = steady_now();

  const bool restart = RunWorkerSteps() ||
                       guarded("AdaptiveRestartWanted", [this] { return AdaptiveRestartWanted(); });
  if (restart) {
    guarded("KickGpuThread", [this] {
      if (worker_restart_) {
        worker_restart_();
      } else {
        KickGpuThread(false);
      }
    });
  }
  guarded("TrimEventTable", [this] { TrimEventTable(); });
}

bool VornaService::RunWorkerSteps() {
  struct Step {
    const char* name;
    bool (VornaService::*run)();
  };
  static constexpr Step kSteps[] = {
      {"HandleGpuReportedPdFailures", &VornaService::HandleGpuReportedPdFailures},
      {"UpdateDgProgress", &VornaService::UpdateDgProgress},
      {"ReplaceFailedPdsWithHotspares", &VornaService::ReplaceFailedPdsWithHotspares},
      {"RunCCScheduler", &VornaService::RunCCScheduler},
      {"PollPdHealth", &VornaService::PollPdHealth},
      {"CheckInternalIoFailures", &VornaService::CheckInternalIoFailures},
  };
  bool changed = false;
  // Every step runs every cycle, whatever the ones before it answered.
  for (const Step& step : kSteps) {
    if (guarded(step.name, [this, &step] { return (this->*step.run)(); })) changed = true;
  }
  return changed;
}

bool VornaService::AdaptiveRestartWanted() {
  const bool idle = AllDgsIdle();
  if (!adaptive_gpu_kernel_) return false;
  keep_gpu_kernel_ = false;
  if (ipc_page_ == nullptr) return false;
  const bool work = shared_load(&ipc_page_->pending_work) != 0;
  if (gpu_kernel_exited_) return work;
  // Running kernels with nothing to do are made to return; the launch that
  // follows finds the groups idle and leaves them stopped.
  return !work && idle;
}

bool VornaService::AllDgsIdle() {
  if (!adaptive_gpu_kernel_) return false;
  for (const auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    if (ipc_page_ != nullptr && dg_id >= 0 && dg_id < kIpcDriveGroups &&
        shared_load(&ipc_page_->active_dg[dg_id].bytes[kDgRecordCcPolicy]) != 0) {
      return false;
    }
    switch (group->state()) {
      case vornapi::DGS_RECOVERY:
      case vornapi::DGS_INIT:
      case vornapi::DGS_RESYNC:
      case vornapi::DGS_RESCUE:
        return false;
      default:
        break;
    }
  }
  return true;
}

void VornaService::TrimEventTable() {
  if (worker_cycles_ % kTrimEveryCycles != 0 || !event_db_) return;
  if (event_db_->CountEvents() > kKeptEvents) event_db_->PurgeEvents(0, -1);
}

void VornaService::SleepWorkerSecond() {
  for (auto slept = std::chrono::milliseconds(0); slept < kCycle && worker_running_;
       slept += kSleepSlice) {
    os::clock().sleep(kSleepSlice);
  }
}

}  // namespace vorna
