// The server's one central object: it owns the run-time state of the RAID
// (drives, groups with their virtual drives, hotspares, stripe-cache links),
// the GPU, the DMA space and the IPC page, the event database and the
// consistency-check manager, and the worker and GPU threads. Every management
// request ends in one of its request methods, under `mutex`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/support/status.h>

#include "vornaserver/base/shutdown_cleaner.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/gpu/gpu_launch.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/raid/hotspare_manager.h"

namespace vorna {

class CCManager;
class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class VornaDriveGroup;
class VornaEventDB;
class VornaLedManager;
class VornaPhysicalDrive;
class VornaVirtualDrive;
struct IPCPage;

// The CPU count the GPU code is sized for.
inline constexpr int kMaxServiceCpus = 128;
inline constexpr int kInitialKernelQueueLimit = 65;

class VornaService {
 public:
  // Keeps copies of the three pointers; `cpu_count` is capped at 128. Starts
  // no thread and touches neither the driver nor the GPU.
  VornaService(VornaHandlePtr handle, std::shared_ptr<VornaConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, int cpu_count);
  // Must follow Stop: a thread still joinable here ends the process. Deleting
  // the undo list runs what is still in it.
  ~VornaService();
  VornaService(const VornaService&) = delete;
  VornaService& operator=(const VornaService&) = delete;

  // Saves the configuration (file and member metadata), ignoring the result:
  // the store logs a failure itself; then announces PD, DG, VD and CC as
  // changed. The caller holds `mutex`.
  void SaveConfigAndNotify();

  // The readiness gate of the request frame: OK when requests may run, else
  // status 14 with the text that says why. Never logs.
  grpc::Status ReadinessGate() const;

  // Read without the lock by the status request, hence atomic.
  bool activated() const { return activated_.load(); }
  bool reboot_for_hags() const { return reboot_for_hags_.load(); }
  bool reboot_for_mcdm() const { return reboot_for_mcdm_.load(); }
  int cpu_count() const { return cpu_count_; }
  int kernel_queue_limit() const { return kernel_queue_limit_; }
  bool adaptive_gpu_kernel() const { return adaptive_gpu_kernel_.load(); }

  // Brings the constructed service up from the configuration: event database,
  // CC manager, GPU, DMA space, IPC page, LED configuration, drives, groups
  // with their virtual drives and links, hotspares, then the GPU and worker
  // threads. 0, or a negative errno with every acquired resource released.
  // `lock_held`: the caller already holds `mutex`.
  int Activate(bool lock_held);
  // Asked before a stop: false while a virtual drive is busy or after a GPU
  // assertion.
  bool PrepareShutdown();
  // Ends the active service in order; does nothing unless activated, and
  // only logs after a GPU assertion.
  void Stop();

  // Hands a change to the GPU thread (restart) or ends it (shutdown). The
  // caller holds `mutex`. Returns once the GPU thread has taken the kick up;
  // at once, with a warning, after a GPU assertion (the kernels never return).
  void KickGpuThread(bool shutdown);
  // Once per worker cycle, outside `mutex`: one diagnostic report per GPU
  // assertion.
  void CheckGpuAssertion();

  // The worker's steps; each runs under `mutex` and returns true when the GPU
  // kernels must see a change (a restart kick follows).
  bool HandleGpuReportedPdFailures();
  bool UpdateDgProgress();
  bool ReplaceFailedPdsWithHotspares();
  bool RunCCScheduler();
  bool PollPdHealth();
  bool CheckInternalIoFailures();
  // False when the kernels must not stop as idle (adaptive mode off, or a
  // group checking, rebuilding, initialising, resyncing or in rescue).
  bool AllDgsIdle();

  // The service lock: taken for the body of every gated request.
  std::mutex& mutex() { return mutex_; }

  // Run-time state, read and changed under `mutex` only.
  PhysicalDriveMap& pd_map() { return pd_map_; }
  std::map<int, std::shared_ptr<VornaDriveGroup>>& dg_map() { return dg_map_; }
  HotspareManager& hotspares() { return hotspares_; }
  const std::shared_ptr<VornaConfig>& config() const { return config_; }
  const std::shared_ptr<ResourceUpdateNotifier>& notifier() const { return notifier_; }
  const VornaHandlePtr& handle() const { return handle_; }
  const std::shared_ptr<VornaLedManager>& led_manager() const { return led_manager_; }

 private:
  friend class VornaServiceTestAccess;

  // Thread bodies, started by Activate and joined by Stop.
  void GpuThread();
  void WorkerThread();

  std::mutex mutex_;
  std::atomic<bool> reboot_for_mcdm_{false};
  std::atomic<bool> activated_{false};
  std::atomic<bool> reboot_for_hags_{false};
  std::atomic<bool> gpu_kernel_exited_{false};
  std::atomic<bool> keep_gpu_kernel_{false};
  std::atomic<bool> adaptive_gpu_kernel_{true};
  std::unique_ptr<ShutdownCleaner, void (*)(ShutdownCleaner*)> undo_list_;
  PhysicalDriveMap pd_map_;
  std::map<int, std::shared_ptr<VornaDriveGroup>> dg_map_;
  HotspareManager hotspares_;
  std::shared_ptr<VornaLedManager> led_manager_;
  VornaHandlePtr handle_;
  std::shared_ptr<VornaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_space_;
  int cpu_count_;
  int kernel_queue_limit_ = kInitialKernelQueueLimit;
  std::uint64_t ipc_page_addr_[3] = {0, 0, 0};
  IPCPage* ipc_page_ = nullptr;
  std::thread gpu_thread_;
  bool gpu_thread_enabled_ = false;  // under gpu_mutex_
  std::mutex gpu_mutex_;
  GpuRunSignals gpu_signals_;  // .wake: gpu_wake, .done: gpu_done
  std::thread worker_thread_;
  std::atomic<bool> worker_running_{false};
  std::uint64_t worker_cycles_ = 0;
  std::vector<std::shared_ptr<VornaPhysicalDrive>> pending_pd_init_;
  std::vector<std::shared_ptr<VornaPhysicalDrive>> release_after_exit_;
  std::map<int, VornaVirtualDrive*> cache_to_backend_;
  std::map<int, VornaVirtualDrive*> backend_to_cache_;
  std::shared_ptr<VornaEventDB> event_db_;
  std::shared_ptr<CCManager> cc_manager_;

  // --- additions of the activation and stop (keep this block theirs) ---

  // --- additions of the GPU thread and kick (keep this block theirs) ---
  // Kicks made and kicks taken up by the GPU thread, both under gpu_mutex_:
  // a kicker waits until the count taken reaches its own, so neither a
  // spurious wake-up nor a wake meant for another kicker releases it early.
  std::uint64_t gpu_kicks_made_ = 0;
  std::uint64_t gpu_kicks_taken_ = 0;
  // Either assert mark of the IPC page set (false without a page).
  bool GpuAsserted() const;
  // The GPU thread's steps around one run; gpu_mutex_ held.
  void PrepareGpuRun(ChangedQueueSet& changed_queues);
  void InitPendingDrives(ChangedQueueSet& changed_queues);
  void FinishGpuRun();
  // After an assertion: the run is over for good; answer kicks until the
  // thread is told to end.
  void WaitAsAsserted(std::unique_lock<std::mutex>& gpu_lock);
  // The restart kick's last steps: virtual drives and stripe caches follow
  // their groups' new states.
  void ResumeVirtualDrivesAfterKick();


  // --- additions of the worker thread and hotspares (keep this block theirs) ---
};

// Drive groups whose destroy request to the kernel driver waits for the next
// kick (appended under the service lock, drained by KickGpuThread).
std::vector<int>& pending_dg_destroys();

// The readiness gate's three refusals (status 14, UNAVAILABLE).
inline constexpr const char* kNotActivatedMcdm =
    "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active service.";
inline constexpr const char* kNotActivatedHags =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system "
    "to active service.";
inline constexpr const char* kNotActivated = "Service not activated";

}  // namespace vorna
