// One run of the persistent GPU kernels, as the GPU thread starts it: refuse
// a useless run, prepare the IPC page, set up the printf ring, run the
// initialisation kernels, launch the two persistent grids on two streams,
// then watch them every half second until the host asks for another run or
// the GPU code asserts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/gpu/rt/device_symbols.h"
#include "vornaserver/gpu/shared/dma_addr.h"

namespace vorna {

inline constexpr std::uint32_t kMaxCpuCount = 128;  // NVMeMaxDGQNR
inline constexpr std::size_t kPrimaryGridSharedMemory = 37376;
inline constexpr std::size_t kSecondaryGridSharedMemory = 15808;
inline constexpr unsigned kPrimaryGridThreads = 384;
inline constexpr unsigned kSecondaryGridThreads = 1024;
inline constexpr int kSharedMemoryCarveoutMax = 100;

// The primary grid's blocks on a GPU with `sm_count` multiprocessors: three
// are left to the secondary grid, and the grid takes at most six.
std::int32_t primary_block_count(std::int32_t sm_count);

// The GPU thread's side of a run and the kickers'.
struct GpuRunSignals {
  std::condition_variable wake;  // a kicker asks the run to look at the page
  std::condition_variable done;  // the run has started, or ended without one
};

struct GpuRunRequest {
  DmaAddr ipc_page;
  std::uint32_t cpu_count = 0;  // at most kMaxCpuCount
  std::int32_t queue_limit = 0;
  ChangedQueueSet changed_queues;
  bool all_groups_idle = false;
  bool keep_resident = false;
  // After a GPU assertion the run stays parked with the GPU left as it is;
  // this is asked under the GPU mutex at every wake of the parked run, and
  // true lets it return (the service is going away). Empty: parked for good.
  std::function<bool()> leave_parked;
};

// Runs on the GPU thread with `lock` (the GPU mutex) held on entry and on
// return; the lock is released only inside the waits. `done` is broadcast
// once the grids run, or when the run was refused or failed before.
void launch_gpu_kernels(GPUDevice& gpu, std::unique_lock<std::mutex>& lock,
                        GpuRunSignals& signals, const GpuRunRequest& request);

// Sets the kernel's shared-memory carve-out preference to the largest and
// its dynamic shared memory to `size`, and logs what the kernel then reports.
// 0 or the runtime's error number.
int set_grid_shared_memory(gpu_rt::DevKernel kernel, int size, const char* name);

}  // namespace vorna
