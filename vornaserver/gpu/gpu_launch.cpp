#include "vornaserver/gpu/gpu_launch.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "vornaserver/gpu/gpu_printf.h"
#include "vornaserver/gpu/gpu_watchdog.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using gpu_rt::DevKernel;
using gpu_rt::KernelArgs;
using gpu_rt::Stream;
namespace gerr = gpu_rt::err;

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
constexpr auto kParkedPause = std::chrono::seconds(60);

std::int32_t now_seconds() {
  const auto now = os::clock().now().time_since_epoch();
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

bool any_active_group(const IPCPage* page) {
  for (const auto& record : page->active_dg) {
    if (shared_load(&record.bytes[kDgRecordMemberCount]) != 0) return true;
  }
  return false;
}

bool versions_equal(const IPCPage* page) {
  return shared_load(&page->current_version) == shared_load(&page->requested_version);
}

// Fresh stamps for the warps of this run, their flags and the DMA error
// counters cleared, all visible before any kernel starts.
void prepare_page(IPCPage* page, std::int32_t primary_blocks) {
  const std::int32_t now = now_seconds();
  for (int b = 0; b < primary_blocks; ++b) {
    for (int w = 0; w < kPrimaryWarpsPerBlock; ++w) {
      shared_store(&page->primary_stamps[primary_stamp_index(b, w)], now);
    }
    shared_store(&page->primary_flags[b], std::uint8_t{0});
  }
  for (auto& s : page->secondary_stamps) shared_store(&s, now);
  for (auto& f : page->secondary_flags) shared_store(&f, std::uint8_t{0});
  shared_store(&page->primary_block_count, primary_blocks);
  for (auto& c : page->dma_error_count) shared_store(&c, std::int32_t{0});
  shared_fence();
}

// The streams and the printf ring of a run that got that far.
struct RunResources {
  Stream stream1 = 0;
  Stream stream2 = 0;
  bool ring = false;

  // For a run that ends with no grid running: nothing can touch them any more.
  void release() {
    auto& gpu = gpu_rt::api();
    if (stream2 != 0) gpu.stream_destroy(stream2);
    if (stream1 != 0) gpu.stream_destroy(stream1);
    if (ring) free_printf_ring();
  }
  // For a run whose grids were launched: they are waited for first.
  void finish() {
    auto& gpu = gpu_rt::api();
    gpu.stream_synchronize(stream1);
    gpu.stream_synchronize(stream2);
    gpu.stream_destroy(stream1);
    gpu.stream_destroy(stream2);
    gpu.device_synchronize();
    if (ring) free_printf_ring();
  }
};

// Launches one grid; the runtime's last error is cleared first so that an
// earlier failure is not taken for this launch's.
gpu_rt::Error launch_grid(const KernelArgs& args, gpu_rt::Dim3 grid, unsigned threads,
                          std::size_t shared_memory, Stream stream) {
  auto& gpu = gpu_rt::api();
  gpu.get_last_error();
  return gpu.launch_kernel(args, grid, {threads}, shared_memory, stream);
}

// Until the host asks for another run or the GPU code asserts: every half
// second without a kick, the watchdog and the DMA error counters.
void watch_run(GPUDevice& gpu, std::unique_lock<std::mutex>& lock, GpuRunSignals& signals,
               IPCPage* page, std::int32_t primary_blocks) {
  while (versions_equal(page) && !gpu_asserted(page)) {
    const auto deadline = std::chrono::steady_clock::now() + kWatchPeriod;
    if (signals.wake.wait_until(lock, deadline) == std::cv_status::no_timeout) continue;
    gpu_watchdog(page, now_seconds(), primary_blocks);
    gpu.GetClock();
    for (int i = 0; i < kIpcDriveInstances; ++i) {
      if (const std::int32_t n = shared_load(&page->dma_error_count[i]); n != 0) {
        spdlog::error("PDInst[{}] have {} DMA errors", i, n);
      }
    }
  }
}

// After an assertion the GPU stays as the GPU code left it, for the dump.
// The parked run keeps the GPU mutex free and answers every kick, so a
// kicker never waits for a run that will not come.
void park(std::unique_lock<std::mutex>& lock, GpuRunSignals& signals, const GpuRunRequest& request) {
  for (;;) {
    signals.done.notify_all();
    if (request.leave_parked && request.leave_parked()) return;
    signals.wake.wait_for(lock, kParkedPause);
  }
}

}  // namespace

std::int32_t primary_block_count(std::int32_t sm_count) {
  return std::clamp(sm_count - kSecondaryBlocks, 0, kPrimaryMaxBlocks);
}

int set_grid_shared_memory(DevKernel kernel, int size, const char* name) {
  auto& gpu = gpu_rt::api();
  if (const auto e = gpu.func_set_attribute(kernel, gpu_rt::FuncAttr::kPreferredSharedMemoryCarveout,
                                            kSharedMemoryCarveoutMax);
      e != gerr::kSuccess) {
    spdlog::error("Set {} shared memory carve-out preference failed", name);
    return e;
  }
  if (const auto e = gpu.func_set_attribute(kernel, gpu_rt::FuncAttr::kMaxDynamicSharedMemorySize, size);
      e != gerr::kSuccess) {
    spdlog::error("Set {} shared memory size:{} failed", name, size);
    return e;
  }
  gpu_rt::FuncAttributes attributes;
  if (const auto e = gpu.func_get_attributes(&attributes, kernel); e != gerr::kSuccess) {
    spdlog::error("Get {} shared memory attributes failed", name);
    return e;
  }
  spdlog::debug("{} shared memory attributes (Carveout:{}, Static:{}, Dynamic:{})", name,
                attributes.preferred_shmem_carveout, attributes.shared_size_bytes,
                attributes.max_dynamic_shared_size_bytes);
  return 0;
}

void launch_gpu_kernels(GPUDevice& gpu, std::unique_lock<std::mutex>& lock, GpuRunSignals& signals,
                        const GpuRunRequest& request) {
  auto& api = gpu_rt::api();
  auto* page = reinterpret_cast<IPCPage*>(request.ipc_page.user);
  auto refuse = [&](auto log) {
    signals.done.notify_all();
    log();
  };
  if (request.cpu_count > kMaxCpuCount) {
    return refuse([&] { spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", request.cpu_count, kMaxCpuCount); });
  }
  if (page == nullptr) {
    return refuse([] { spdlog::error("No IPC page for the GPU kernels"); });
  }
  if (upload_nvme_qps(request.changed_queues) != 0) {
    return refuse([] { spdlog::error("Failed to update nvme qps"); });
  }
  if (!any_active_group(page)) {
    return refuse([] { spdlog::info("No active DGs"); });
  }
  if (request.all_groups_idle && shared_load(&page->pending_work) == 0 && !request.keep_resident) {
    return refuse([] { spdlog::info("gpu idle"); });
  }

  const std::int32_t primary_blocks = primary_block_count(gpu_sm_count);
  prepare_page(page, primary_blocks);

  RunResources run;
  if (api.stream_create(&run.stream1) != gerr::kSuccess) {
    run.stream1 = 0;
    return refuse([] { spdlog::error("Failed to create stream 1"); });
  }
  if (api.stream_create(&run.stream2) != gerr::kSuccess) {
    run.stream2 = 0;
    run.release();
    return refuse([] { spdlog::error("Failed to create stream 2"); });
  }
  if (setup_printf_ring() != 0) {
    run.release();
    signals.done.notify_all();
    return;
  }
  run.ring = true;

  const auto cpu_count = static_cast<std::int32_t>(request.cpu_count);
  api.launch_kernel(KernelArgs::f78(request.ipc_page.device, cpu_count), {4}, {512}, 0, run.stream1);
  api.launch_kernel(KernelArgs::f79(request.queue_limit, primary_blocks), {1}, {1}, 0, run.stream1);
  api.launch_kernel(KernelArgs::f80(), {4}, {512}, 0, run.stream1);
  api.stream_synchronize(run.stream1);

  int e = set_grid_shared_memory(DevKernel::gpu_nvme_main, kPrimaryGridSharedMemory, "primary grid");
  if (e == 0) {
    e = set_grid_shared_memory(DevKernel::gpu_k2, kSecondaryGridSharedMemory, "secondary grid");
  }
  if (e != 0) {
    run.release();
    return refuse([&] { spdlog::error("Set grid attribute Error: {}", api.get_error_string(e)); });
  }
  e = launch_grid(KernelArgs::gpu_nvme_main(request.queue_limit),
                  {static_cast<unsigned>(primary_blocks)}, kPrimaryGridThreads,
                  kPrimaryGridSharedMemory, run.stream1);
  if (e != gerr::kSuccess) {
    run.release();
    return refuse([&] { spdlog::error("Launch primary grid Error: {}", api.get_error_string(e)); });
  }
  e = launch_grid(KernelArgs::gpu_k2(cpu_count), {kSecondaryBlocks}, kSecondaryGridThreads,
                  kSecondaryGridSharedMemory, run.stream2);
  signals.done.notify_all();
  if (e != gerr::kSuccess) {
    // The primary grid runs: its streams and ring stay until it has ended,
    // which it does at the next version change, like any run.
    spdlog::error("Launch secondary grid Error: {}", api.get_error_string(e));
  }
  api.stream_query(run.stream1);
  api.stream_query(run.stream2);

  watch_run(gpu, lock, signals, page, primary_blocks);
  shared_store(&page->cc_dg_id, std::int16_t{-1});
  if (gpu_asserted(page)) {
    park(lock, signals, request);
    return;
  }
  run.finish();
}

}  // namespace vorna
