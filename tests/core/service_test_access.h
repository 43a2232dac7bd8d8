// The core tests' one window on the service's private state. Every core test
// file uses this class; a second definition of it elsewhere would break the
// one-definition rule silently.
#pragma once

#include "vornaserver/core/vorna_service.h"

namespace vorna {

// Static accessors that hand back references to the service's private members, so a test can read
// them or overwrite them in place. They take no lock of their own; a case that needs the service
// lock takes it itself around the call.
class VornaServiceTestAccess {
 public:
  // Writes the two reboot flags and the activation flag directly, without running activation.
  static void set_flags(VornaService& s, bool mcdm, bool hags, bool activated) {
    s.reboot_for_mcdm_ = mcdm;
    s.reboot_for_hags_ = hags;
    s.activated_ = activated;
  }
  // Returns a reference to the pointer itself, so a test may also replace the page the service
  // uses.
  static IPCPage*& ipc_page(VornaService& s) { return s.ipc_page_; }
  static std::atomic<bool>& keep_gpu_kernel(VornaService& s) { return s.keep_gpu_kernel_; }
  static std::atomic<bool>& gpu_kernel_exited(VornaService& s) { return s.gpu_kernel_exited_; }
  static std::atomic<bool>& adaptive_gpu_kernel(VornaService& s) { return s.adaptive_gpu_kernel_; }
  static std::uint64_t& worker_cycles(VornaService& s) { return s.worker_cycles_; }
  static std::vector<std::shared_ptr<VornaPhysicalDrive>>& pending_pd_init(VornaService& s) {
    return s.pending_pd_init_;
  }
  static std::vector<std::shared_ptr<VornaPhysicalDrive>>& release_after_exit(VornaService& s) {
    return s.release_after_exit_;
  }
  static std::map<int, VornaVirtualDrive*>& cache_to_backend(VornaService& s) {
    return s.cache_to_backend_;
  }
  static std::map<int, VornaVirtualDrive*>& backend_to_cache(VornaService& s) {
    return s.backend_to_cache_;
  }
  static std::shared_ptr<GPUDevice>& gpu(VornaService& s) { return s.gpu_; }
  static std::shared_ptr<DMASpace>& dma_space(VornaService& s) { return s.dma_space_; }
  static std::shared_ptr<VornaEventDB>& event_db(VornaService& s) { return s.event_db_; }
  static std::shared_ptr<CCManager>& cc_manager(VornaService& s) { return s.cc_manager_; }
  static std::mutex& gpu_mutex(VornaService& s) { return s.gpu_mutex_; }
  static bool& gpu_thread_enabled(VornaService& s) { return s.gpu_thread_enabled_; }
  static std::thread& gpu_thread(VornaService& s) { return s.gpu_thread_; }
  static std::thread& worker_thread(VornaService& s) { return s.worker_thread_; }
  static std::atomic<bool>& worker_running(VornaService& s) { return s.worker_running_; }
  // Runs the thread bodies on the caller's thread, apart from the threads the service starts
  // itself.
  static void run_gpu_thread(VornaService& s) { s.GpuThread(); }
  static void run_worker_thread(VornaService& s) { s.WorkerThread(); }
  static std::function<void()>& worker_restart(VornaService& s) { return s.worker_restart_; }
  // Runs a single worker cycle. last_checked is passed by reference, so the caller sees the value
  // the cycle leaves in it.
  static void run_worker_cycle(VornaService& s,
                               std::chrono::steady_clock::time_point& last_checked) {
    s.RunWorkerCycle(last_checked);
  }
  // Returns a reference to the service's three-element address array, so the elements can be read
  // or written.
  static std::uint64_t (&ipc_page_addr(VornaService& s))[3] { return s.ipc_page_addr_; }
  static GpuRunSignals& gpu_signals(VornaService& s) { return s.gpu_signals_; }
  static std::map<int, std::shared_ptr<VornaDriveGroup>>& dg_map(VornaService& s) {
    return s.dg_map_;
  }
  // Unlike the other accessors, these two return copies. A test takes one before a call and one
  // after it, then compares them.
  static std::uint64_t gpu_kicks_made(VornaService& s) { return s.gpu_kicks_made_; }
  static std::uint64_t gpu_kicks_taken(VornaService& s) { return s.gpu_kicks_taken_; }
};

}  // namespace vorna
