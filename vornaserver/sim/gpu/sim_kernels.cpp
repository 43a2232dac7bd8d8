#include "vornaserver/sim/gpu/sim_kernels.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/gpu/device/persistent_warp.h"
#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna::sim {

using namespace gpu_rt;

namespace {

constexpr auto kIdlePause = std::chrono::microseconds(500);
constexpr unsigned kWarpSize = 32;

template <class T>
T* symbol_as(SimKernelDevice& device, DevSymbol s) {
  return reinterpret_cast<T*>(device.symbol(s));
}

// The page f78 handed to the run, as the GPU code finds it in `ipc`.
struct RunPage {
  std::uint64_t address = 0;  // 0: no run was prepared
  IPCPage* page = nullptr;    // null for an address the GPU cannot reach
};
RunPage run_page(SimKernelDevice& device) {
  RunPage run;
  auto* slot = symbol_as<std::uint64_t>(device, DevSymbol::ipc);
  if (slot == nullptr) return run;
  run.address = shared_load(slot);
  run.page = reinterpret_cast<IPCPage*>(device.translate(run.address, sizeof(IPCPage)));
  return run;
}

PrintfRing run_ring(SimKernelDevice& device) {
  PrintfRing ring;
  auto* address = symbol_as<std::uint64_t>(device, DevSymbol::globalPrintfBuffer);
  auto* length = symbol_as<std::int32_t>(device, DevSymbol::printfBufferLength);
  if (address == nullptr || length == nullptr || *length <= 0) return ring;
  ring.address = shared_load(address);
  ring.length = static_cast<std::uint32_t>(*length);
  ring.memory = device.translate(ring.address, ring.length);
  ring.write_position = symbol_as<std::uint64_t>(device, DevSymbol::printfBufferPtr);
  return ring;
}

std::int32_t* stamp_of(IPCPage* page, int grid, unsigned block, unsigned warp) {
  if (grid == kPrimaryGrid) {
    if (block >= kPrimaryMaxBlocks || warp >= kPrimaryWarpsPerBlock) return nullptr;
    return &page->primary_stamps[primary_stamp_index(static_cast<int>(block), static_cast<int>(warp))];
  }
  if (block >= kSecondaryBlocks || warp >= kSecondaryWarpsPerBlock) return nullptr;
  return &page->secondary_stamps[secondary_stamp_index(static_cast<int>(block), static_cast<int>(warp))];
}

// One block of a persistent grid: its warps take turns on this thread.
Error run_persistent_block(SimKernelDevice& device, int grid, unsigned block, unsigned warps) {
  const RunPage run = run_page(device);
  // Like the device code, a grid without a page has nothing to serve.
  if (run.address == 0) return err::kSuccess;
  if (run.page == nullptr) return err::kIllegalAddress;
  IPCPage* page = run.page;
  const PrintfRing ring = run_ring(device);
  std::vector<bool> ended(warps, false);
  for (;;) {
    if (device.shutting_down()) return err::kSuccess;
    if (const auto code = device.take_assertion()) gpu_die_on(page, ring, *code);
    bool running = false;
    for (unsigned w = 0; w < warps; ++w) {
      if (ended[w]) continue;
      std::int32_t* stamp = stamp_of(page, grid, block, w);
      const bool leader = stamp != nullptr && !device.warp_stalled(grid, static_cast<int>(block),
                                                                   static_cast<int>(w));
      std::int32_t unused = 0;
      if (warp_heartbeat(leader, page, stamp != nullptr ? stamp : &unused)) {
        running = true;
      } else {
        ended[w] = true;
      }
    }
    // The engine's work (the drive-group queues, member I/O, parity, rebuild,
    // checks) is not built yet: between heartbeats the warps only wait.
    if (!running) return err::kSuccess;
    std::this_thread::sleep_for(kIdlePause);
  }
}

Error run_persistent_grid(SimKernelDevice& device, int grid, Dim3 blocks, Dim3 threads) {
  const unsigned warps = (threads.count() + kWarpSize - 1) / kWarpSize;
  std::vector<std::thread> block_threads;
  std::vector<Error> results(blocks.count(), err::kSuccess);
  for (unsigned b = 0; b < blocks.count(); ++b) {
    block_threads.emplace_back([&, b] { results[b] = run_persistent_block(device, grid, b, warps); });
  }
  for (auto& t : block_threads) t.join();
  for (Error e : results) {
    if (e != err::kSuccess) return e;
  }
  return err::kSuccess;
}

// f78: the run's page reaches the GPU code only through this kernel.
Error run_f78(SimKernelDevice& device, const KernelArgs& args) {
  const DevicePtr page = args.value(0);
  if (device.translate(page, sizeof(IPCPage)) == nullptr) return err::kIllegalAddress;
  auto* slot = symbol_as<std::uint64_t>(device, DevSymbol::ipc);
  if (slot == nullptr) return err::kMemoryAllocation;
  shared_store(slot, page);
  return err::kSuccess;
}

Error run_read_ptr(SimKernelDevice& device, const KernelArgs& args) {
  auto* from = reinterpret_cast<std::uint32_t*>(device.translate(args.value(0), 4));
  auto* to = reinterpret_cast<std::uint32_t*>(device.translate(args.value(1), 4));
  if (from == nullptr || to == nullptr) return err::kIllegalAddress;
  shared_store(to, shared_load(from));
  return err::kSuccess;
}

Error run_set_dbl(SimKernelDevice& device, const KernelArgs& args) {
  auto* doorbell = reinterpret_cast<std::uint32_t*>(device.translate(args.value(0), 4));
  if (doorbell == nullptr) return err::kIllegalAddress;
  shared_store(doorbell, args.u32(1));
  shared_fence();
  return err::kSuccess;
}

}  // namespace

Error run_sim_kernel(SimKernelDevice& device, const KernelArgs& args, Dim3 grid, Dim3 block) {
  switch (args.kernel()) {
    case DevKernel::gpu_nvme_main:
      return run_persistent_grid(device, kPrimaryGrid, grid, block);
    case DevKernel::gpu_k2:
      return run_persistent_grid(device, kSecondaryGrid, grid, block);
    case DevKernel::f78:
      return run_f78(device, args);
    case DevKernel::f79:
    case DevKernel::f80:
    case DevKernel::f81:
      // The engine's per-activation and per-run set-up (queue assignment, its
      // tables and pools) is not built yet; these kernels have nothing to do.
      return err::kSuccess;
    case DevKernel::read_ptr:
      return run_read_ptr(device, args);
    case DevKernel::set_dbl:
      return run_set_dbl(device, args);
    case DevKernel::kCount:
      break;
  }
  return err::kInvalidDeviceFunction;
}

}  // namespace vorna::sim
