#include "vornaserver/sim/gpu/sim_kernels.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/gpu/device/persistent_warp.h"
#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/engine/gf256.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/sim/base/sim_help_desk.h"
#include "vornaserver/sim/base/sim_signals.h"
#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/gpu/sim_block_wakes.h"

namespace vorna::sim {

using namespace gpu_rt;

namespace {

// How long an idle block sleeps when nothing wakes it (a doorbell written
// by hand, a heartbeat due).
constexpr auto kIdlePause = std::chrono::microseconds(500);
// A block that keeps finding nothing sleeps longer each time, up to this: a
// grid's idle blocks waking every kIdlePause took a good part of a small
// machine's processors from the blocks that had work. Still well inside the
// heartbeat the watchdog asks for (seconds), and the longest a run's end or
// an unsignalled doorbell waits to be seen.
constexpr auto kLongestIdlePause = std::chrono::milliseconds(16);
// Where a worker waits for its members (or a row lock) it sleeps until the
// machine signals work, at most this long.
constexpr auto kEngineWait = std::chrono::microseconds(200);
// A block that just served a command looks for the next one this long
// before it sleeps: a sequential caller rings again within a few
// microseconds.
constexpr auto kNextCommandSpin = std::chrono::microseconds(100);
// Spin turns an idle block leaves to a command's caller and the block that
// serves it before it spins to lend a hand.
constexpr int kTurnsKeptForAStream = 2;
// Blocks that spin and help at most while a background walk is behind its
// pace: a RAID5 walk of five members reads four at once.
constexpr int kWalkHelpers = 4;
// How often a block looks again at where its queues are.
constexpr auto kRefreshEvery = std::chrono::milliseconds(20);
constexpr unsigned kWarpSize = 32;
// How long a member command may take before its drive counts as missing.
constexpr std::uint64_t kMemberTimeoutNs = 2'000'000'000ull;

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

std::uint8_t* translate_for_engine(void* device, std::uint64_t address, std::size_t bytes) {
  return static_cast<SimKernelDevice*>(device)->translate(address, bytes);
}

// The engine's doorbells go to the controller they belong to, which serves
// them right on the ringing thread when it can (or wakes its own thread);
// the engine's waits sleep until a controller or the kernel driver has
// something for it. The engine holds no host lock as it rings (its stripe
// locks are words in device memory), so the controller's pass may take its
// own.
// The line of the block the calling thread runs.
thread_local SimEventCount* block_line = nullptr;

void engine_rang(void*, const void* doorbell) { sim_wake_lines().rang(doorbell); }
void engine_head_rang(void*, const void* doorbell) { sim_wake_lines().rang_here(doorbell); }
void engine_idle(void*, unsigned round) {
  // A member ring handed over and not taken up yet is done here first.
  SimHelpDesk& desk = sim_help_desk();
  if (desk.take_back()) return;
  if (round < 4) {
    // A helper at a ring of ours answers within microseconds.
    if (!desk.busy()) std::this_thread::yield();
  } else if (block_line != nullptr) {
    sim_idle_wait(*block_line, kEngineWait);
  } else {
    std::this_thread::sleep_for(kEngineWait);
  }
}
constexpr engine::CpuEnv::Signals kEngineSignals{&engine_rang, &engine_idle, nullptr, &engine_head_rang};

// What every worker of the run shares, from the device globals as the
// device code builds it; null when a table the engine needs has no storage.
std::optional<engine::EngineShared> engine_shared(SimKernelDevice& device, IPCPage* page) {
  SimEngineGlobals& g = device.engine_globals();
  auto* qps = symbol_as<NvmeQueuePair>(device, DevSymbol::nvme_qps);
  auto* pool = symbol_as<const DmaPoolInfo>(device, DevSymbol::dma_pool);
  auto* offs = symbol_as<const std::int64_t>(device, DevSymbol::addr_offs);
  auto* kern = symbol_as<const std::uint64_t>(device, DevSymbol::kern_paddr_tbls);
  auto* gpu = symbol_as<const std::uint64_t>(device, DevSymbol::gpu_paddr_tbls);
  if (qps == nullptr || pool == nullptr || offs == nullptr || kern == nullptr || gpu == nullptr) {
    return std::nullopt;
  }
  const std::int32_t dg_queues = shared_load(&g.active_dgq_nr);
  engine::EngineShared s;
  s.page = page;
  s.qps = qps;
  s.dma = engine::DmaTables{pool, offs, kern, gpu};
  s.locks = engine::StripeLocks{g.parity_lock_hash.get(), SimEngineGlobals::kParityLockWords - 1};
  s.failed = engine::FailedMembers{&g.failed_pd_mask};
  s.dg_queues = dg_queues < 1 ? 1 : dg_queues > NVMeMaxDGQNR ? NVMeMaxDGQNR : dg_queues;
  s.workers = shared_load(&g.phyq_warps);
  s.member_timeout_ns = kMemberTimeoutNs;
  // The check's findings go to the list the host reads back; without it the
  // engine never takes a consistency check up.
  auto* cc_list = symbol_as<std::uint64_t>(device, DevSymbol::cc_event_list);
  auto* cc_count = symbol_as<std::uint32_t>(device, DevSymbol::cc_event_nr);
  if (cc_list != nullptr && cc_count != nullptr) s.cc_events = engine::CheckEvents{cc_list, cc_count};
  return s;
}

std::int32_t* stamp_of(IPCPage* page, int grid, unsigned block, unsigned warp) {
  if (grid == kPrimaryGrid) {
    if (block >= kPrimaryMaxBlocks || warp >= kPrimaryWarpsPerBlock) return nullptr;
    return &page->primary_stamps[primary_stamp_index(static_cast<int>(block), static_cast<int>(warp))];
  }
  if (block >= kSecondaryBlocks || warp >= kSecondaryWarpsPerBlock) return nullptr;
  return &page->secondary_stamps[secondary_stamp_index(static_cast<int>(block), static_cast<int>(warp))];
}

// What the blocks of one grid tell each other: background walks that could
// go faster than their members answer (the walking block rings every member
// of a step before it waits; blocks with nothing to do take those rings up
// meanwhile), and how many blocks help them.
struct GridHelp {
  std::atomic<int> walks_behind{0};
  std::atomic<int> walk_helpers{0};

  bool join_walk() {
    if (walks_behind.load(std::memory_order_relaxed) == 0) return false;
    int now = walk_helpers.load(std::memory_order_relaxed);
    while (now < kWalkHelpers) {
      if (walk_helpers.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void leave_walk() { walk_helpers.fetch_sub(1, std::memory_order_relaxed); }
};

// Whether this block's walk is behind its pace, counted in the grid's help.
class WalkBehind {
 public:
  explicit WalkBehind(GridHelp& help) : help_(help) {}
  ~WalkBehind() { set(false); }
  void set(bool behind) {
    if (behind == behind_) return;
    behind_ = behind;
    help_.walks_behind.fetch_add(behind ? 1 : -1, std::memory_order_relaxed);
  }

 private:
  GridHelp& help_;
  bool behind_ = false;
};

// One block of a persistent grid: its warps take turns on this thread.
Error run_persistent_block(SimKernelDevice& device, GridHelp& help, int grid, unsigned block,
                           unsigned blocks, unsigned warps) {
  const RunPage run = run_page(device);
  // Like the device code, a grid without a page has nothing to serve.
  if (run.address == 0) return err::kSuccess;
  if (run.page == nullptr) return err::kIllegalAddress;
  IPCPage* page = run.page;
  const PrintfRing ring = run_ring(device);
  std::vector<bool> ended(warps, false);
  // The primary grid's warps each run an engine worker between heartbeats
  // (those past the run's worker count find themselves not ready).
  std::vector<std::unique_ptr<engine::EngineWorker<engine::CpuEnv>>> workers;
  std::optional<SimBlockWakes> wakes;
  SimEventCount idle_line;  // the secondary grid's: nothing wakes it
  if (grid == kPrimaryGrid) {
    const auto shared = engine_shared(device, page);
    if (!shared) return err::kIllegalAddress;
    const engine::CpuEnv env(&translate_for_engine, &device, &kEngineSignals);
    std::vector<int> indices;
    for (unsigned w = 0; w < warps; ++w) {
      // Workers are numbered across the blocks first, as the device code
      // does: a group's queues (served by consecutive workers) spread over
      // every block's thread.
      const int index = static_cast<int>(w * blocks + block);
      workers.push_back(std::make_unique<engine::EngineWorker<engine::CpuEnv>>(env, *shared, index));
      indices.push_back(index);
    }
    wakes.emplace(device, *shared, std::move(indices));
  }
  SimEventCount& line = wakes ? wakes->line() : idle_line;
  block_line = &line;
  struct Unset {
    ~Unset() { block_line = nullptr; }
  } unset;
  auto last_refresh = std::chrono::steady_clock::now();
  WalkBehind walk_behind(help);
  bool served = false;  // by the previous pass
  std::chrono::nanoseconds pause = kIdlePause;
  for (;;) {
    if (device.shutting_down()) return err::kSuccess;
    if (const auto code = device.take_assertion()) gpu_die_on(page, ring, *code);
    // Read before the pass: whatever is signalled during it cuts the sleep after it short.
    const std::uint32_t seen = line.value();
    bool running = false;
    bool busy = false;
    std::uint64_t walk_due_ns = 0;
    for (unsigned w = 0; w < warps; ++w) {
      if (ended[w]) continue;
      std::int32_t* stamp = stamp_of(page, grid, block, w);
      const bool leader = stamp != nullptr && !device.warp_stalled(grid, static_cast<int>(block),
                                                                   static_cast<int>(w));
      std::int32_t unused = 0;
      if (!warp_heartbeat(leader, page, stamp != nullptr ? stamp : &unused)) {
        ended[w] = true;
        continue;
      }
      running = true;
      if (w < workers.size() && workers[w]->ready()) {
        if (workers[w]->poll() > 0) busy = true;
        if (const std::uint64_t due = workers[w]->walk_due_ns(); due != 0) walk_due_ns = due;
      }
    }
    // The secondary grid's warps only keep the heartbeat.
    if (!running) return err::kSuccess;
    const auto now = std::chrono::steady_clock::now();
    if (wakes && now - last_refresh >= kRefreshEvery) {
      last_refresh = now;
      wakes->refresh();
    }
    // The engine's clock is the steady clock's nanoseconds.
    const auto walk_due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(walk_due_ns));
    walk_behind.set(walk_due_ns != 0 && walk_due <= now);
    if (busy && wakes) {
      // The kernel driver waits for the completions just posted.
      wakes->completions_posted();
    } else if (walk_due_ns == 0) {
      // A block that just served a command spins for the next: a stream's
      // caller is about to ring again. While commands wait, a block with
      // nothing of its own spins too, taking rings of member drives meanwhile
      // (sim_help_desk.h), if turns remain for a command's caller and the
      // block serving it. None spins while more commands wait than there
      // are spare processors. A walk behind its pace gets helpers the same
      // way (a few), from the first spare processor on.
      const std::uint64_t waiting = shared_load(&page->pending_work);
      const bool lend_to_walk = sim_spin_turns_left() > 0 && help.join_walk();
      const bool spare = lend_to_walk || (waiting > 0 && sim_spin_turns_left() > kTurnsKeptForAStream);
      const bool spin = (served || spare) && sim_spin_pays(waiting);
      // A helper looks again as soon as its spin ends, not after the pause.
      const bool helping = spare && spin;
      line.wait(seen, helping ? kNextCommandSpin : pause, spin ? kNextCommandSpin : std::chrono::nanoseconds{0});
      if (lend_to_walk) help.leave_walk();
      if (line.value() != seen) {
        pause = kIdlePause;
      } else if (!spare) {
        pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestIdlePause);
      }
    } else {
      // A background walk steps at its pace, not at the idle pause's.
      if (walk_due > now) line.wait(seen, std::min<std::chrono::steady_clock::duration>(kIdlePause, walk_due - now));
    }
    served = busy;
    if (busy) pause = kIdlePause;
  }
}

Error run_persistent_grid(SimKernelDevice& device, int grid, Dim3 blocks, Dim3 threads) {
  const unsigned warps = (threads.count() + kWarpSize - 1) / kWarpSize;
  std::vector<std::thread> block_threads;
  std::vector<Error> results(blocks.count(), err::kSuccess);
  GridHelp help;
  for (unsigned b = 0; b < blocks.count(); ++b) {
    block_threads.emplace_back(
        [&, b] { results[b] = run_persistent_block(device, help, grid, b, blocks.count(), warps); });
  }
  for (auto& t : block_threads) t.join();
  for (Error e : results) {
    if (e != err::kSuccess) return e;
  }
  return err::kSuccess;
}

// f78: the run's page reaches the GPU code only through this kernel, with
// the number of drive-group queues per group.
Error run_f78(SimKernelDevice& device, const KernelArgs& args) {
  const DevicePtr page = args.value(0);
  if (device.translate(page, sizeof(IPCPage)) == nullptr) return err::kIllegalAddress;
  auto* slot = symbol_as<std::uint64_t>(device, DevSymbol::ipc);
  if (slot == nullptr) return err::kMemoryAllocation;
  shared_store(slot, page);
  shared_store(&device.engine_globals().active_dgq_nr, args.i32(1));
  return err::kSuccess;
}

// f79: the warps that serve queues, each with its own member queue id, so
// never more than a member drive has queues.
Error run_f79(SimKernelDevice& device, const KernelArgs& args) {
  const int queue_limit = args.i32(0);
  const int warps = args.i32(1) * kPrimaryWarpsPerBlock;
  int workers = queue_limit < warps ? queue_limit : warps;
  if (workers > engine::kMaxMemberQueues) workers = engine::kMaxMemberQueues;
  shared_store(&device.engine_globals().phyq_warps, workers > 0 ? workers : 0);
  return err::kSuccess;
}

// f80: the failures found in the last run reached the host through pd_state.
Error run_f80(SimKernelDevice& device) {
  shared_store(&device.engine_globals().failed_pd_mask, std::uint32_t{0});
  return err::kSuccess;
}

// f81: the GF(2^8) tables, filled once per activation.
Error run_f81(SimKernelDevice& device) {
  auto* pow = symbol_as<std::uint32_t>(device, DevSymbol::glb_gf8pow2_tbl);
  auto* log = symbol_as<std::uint32_t>(device, DevSymbol::glb_gf8log2_tbl);
  if (pow == nullptr || log == nullptr) return err::kMemoryAllocation;
  engine::gf_fill_tables(pow, log);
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
      return run_f79(device, args);
    case DevKernel::f80:
      return run_f80(device);
    case DevKernel::f81:
      return run_f81(device);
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
