// The engine unit of the GPU code: the persistent grids and their set-up
// kernels, and every device global.
//
// The primary grid serves the drive-group queues: each of its warps up to the
// run's queue limit runs one engine worker (engine/engine_core.h) with the
// GPU environment, between the heartbeats that keep the host's protocol:
// each warp clears its watchdog stamp while it is alive, the grids end once
// the host asks for another run, an internal error (gpu_die) sets assert_code
// and stops every warp, and cuPrintf writes into the printf ring. The
// background walkers (rebuild, initialisation, resync, consistency check) are
// not built yet; the secondary grid keeps only the heartbeat.
#include <cstdint>

#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/gpu/device/device_env.h"
#include "vornaserver/gpu/device/flush_dma.h"
#include "vornaserver/gpu/device/persistent_warp.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/engine/gf256.h"
#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/engine/write_plan.h"
#include "vornaserver/gpu/shared/dma_pool_info.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"
#include "vornaserver/gpu/rt/device_code_entries.h"
#include "vornaserver/gpu/rt/device_symbols.h"

using vorna::gpu_rt::DevKernel;
using vorna::gpu_rt::DevSymbol;

// ---- Device globals the host writes or reads.
static __device__ vorna::DmaPoolInfo dma_pool;
static __device__ std::int64_t addr_offs[vorna::kAddrOffsCount];
static __device__ std::uint64_t* kern_paddr_tbls[vorna::kDmaPoolMaxNodes];
static __device__ std::uint64_t* gpu_paddr_tbls[vorna::kDmaPoolMaxNodes];
static __device__ vorna::NvmeQueuePair nvme_qps[vorna::kNvmeQueuePairCount];
static __device__ std::uint64_t bar1_paddr_base;
static __device__ std::uint64_t bar1_gaddr_base;
static __device__ std::uint64_t bar1_page_nr;
static __device__ std::uint64_t* bar1_paddr_tbl;
static __device__ std::uint64_t bar1_gaddr_pdprp;
static __device__ std::uint64_t bar1_gaddr_pdp2p;
static __device__ std::uint64_t bar1_gaddr_end;
static __device__ std::uint64_t bar1_gaddr_tbl[4096];
static __device__ std::uint64_t bar1_counter_pages[3];
static __constant__ std::uint8_t* globalPrintfBuffer;
static __constant__ std::int32_t printfBufferLength;
static __device__ std::uint64_t printfBufferPtr;
__device__ std::uint32_t cc_event_nr;
__device__ std::uint64_t cc_event_list[vorna::kCcEventCapacity];
static __device__ std::int32_t raid_pool_used;
static __device__ __align__(16) std::uint8_t raid_cmd_pool[4210688];
static __device__ __align__(16) std::uint8_t pjob_pool[136314904];
static __device__ vorna::IPCPage* ipc;
static __device__ std::uint64_t KHz;
static __device__ std::uint64_t IPC_Poll_Interval;
static __device__ std::uint32_t glb_gf8pow2_tbl[512];
static __device__ std::uint32_t glb_gf8log2_tbl[256];

// ---- The engine's own globals.
// Row locks of every group (engine/stripe_lock.h); zero at load, and every
// holder releases its word before its command completes.
constexpr std::uint32_t kParityLockWords = 1u << 26;
static __device__ std::uint32_t parity_lock_hash[kParityLockWords];
// Drive instances the engine found failed in this run; cleared by f80.
static __device__ std::uint32_t failed_pd_mask;
// Drive-group queues served per group: the CPU count f78 receives.
static __device__ std::int32_t g_active_dgq_nr;
// Primary warps that run a worker: set by f79 from the queue limit.
static __device__ std::int32_t total_phyq_warps;
static_assert(sizeof(parity_lock_hash) == 268435456, "parity_lock_hash");

#define VORNA_CHECK_SIZE(name) \
  static_assert(sizeof(name) == vorna::gpu_rt::symbol_info(DevSymbol::name).size, #name)
VORNA_CHECK_SIZE(dma_pool);
VORNA_CHECK_SIZE(addr_offs);
VORNA_CHECK_SIZE(kern_paddr_tbls);
VORNA_CHECK_SIZE(gpu_paddr_tbls);
VORNA_CHECK_SIZE(nvme_qps);
VORNA_CHECK_SIZE(bar1_paddr_base);
VORNA_CHECK_SIZE(bar1_gaddr_base);
VORNA_CHECK_SIZE(bar1_page_nr);
VORNA_CHECK_SIZE(bar1_paddr_tbl);
VORNA_CHECK_SIZE(bar1_gaddr_pdprp);
VORNA_CHECK_SIZE(bar1_gaddr_pdp2p);
VORNA_CHECK_SIZE(bar1_gaddr_end);
VORNA_CHECK_SIZE(bar1_gaddr_tbl);
VORNA_CHECK_SIZE(bar1_counter_pages);
VORNA_CHECK_SIZE(globalPrintfBuffer);
VORNA_CHECK_SIZE(printfBufferLength);
VORNA_CHECK_SIZE(printfBufferPtr);
VORNA_CHECK_SIZE(cc_event_nr);
VORNA_CHECK_SIZE(cc_event_list);
VORNA_CHECK_SIZE(raid_pool_used);
VORNA_CHECK_SIZE(raid_cmd_pool);
VORNA_CHECK_SIZE(pjob_pool);
VORNA_CHECK_SIZE(ipc);
VORNA_CHECK_SIZE(KHz);
VORNA_CHECK_SIZE(IPC_Poll_Interval);
VORNA_CHECK_SIZE(glb_gf8pow2_tbl);
VORNA_CHECK_SIZE(glb_gf8log2_tbl);
#undef VORNA_CHECK_SIZE

namespace {

constexpr unsigned kWarpSize = 32;
constexpr unsigned kFullWarp = 0xffffffffu;
// How long an idle warp waits between heartbeats.
constexpr unsigned kIdleNanoseconds = 2000;

__device__ vorna::PrintfRing device_ring() {
  vorna::PrintfRing ring;
  ring.address = reinterpret_cast<std::uint64_t>(globalPrintfBuffer);
  ring.memory = globalPrintfBuffer;
  ring.length = printfBufferLength > 0 ? static_cast<std::uint32_t>(printfBufferLength) : 0;
  ring.write_position = reinterpret_cast<std::uint64_t*>(&printfBufferPtr);
  return ring;
}

// Every warp of a persistent grid: lane 0 keeps the heartbeat and does the
// warp's work between heartbeats, and the whole warp follows its verdict, so
// that no lane leaves while the others still meet at the warp barrier. An
// idle warp pauses before its next heartbeat.
template <class Work>
__device__ void serve_until_run_ends(vorna::IPCPage* page, std::int32_t* stamp, Work work) {
  const bool leader = threadIdx.x % kWarpSize == 0;
  std::int32_t unused = 0;
  for (;;) {
    bool go = false;
    if (leader) go = vorna::warp_heartbeat(stamp != nullptr, page, stamp != nullptr ? stamp : &unused);
    go = __shfl_sync(kFullWarp, go, 0);
    if (!go) return;
    bool busy = false;
    if (leader) busy = work();
    busy = __shfl_sync(kFullWarp, busy, 0);
    f7();
    if (!busy) __nanosleep(kIdleNanoseconds);
  }
}

// How long a member command may take before its drive counts as missing.
constexpr std::uint64_t kMemberTimeoutNs = 2'000'000'000ull;

__device__ vorna::engine::EngineShared engine_shared(vorna::IPCPage* page) {
  namespace engine = vorna::engine;
  const std::int32_t dg_queues = g_active_dgq_nr;
  engine::EngineShared s;
  s.page = page;
  s.qps = nvme_qps;
  s.dma = engine::DmaTables{&dma_pool, addr_offs, reinterpret_cast<const std::uint64_t*>(kern_paddr_tbls),
                            reinterpret_cast<const std::uint64_t*>(gpu_paddr_tbls)};
  s.locks = engine::StripeLocks{parity_lock_hash, kParityLockWords - 1};
  s.failed = engine::FailedMembers{&failed_pd_mask};
  s.dg_queues = dg_queues < 1 ? 1 : dg_queues > vorna::NVMeMaxDGQNR ? vorna::NVMeMaxDGQNR : dg_queues;
  s.workers = total_phyq_warps;
  s.member_timeout_ns = kMemberTimeoutNs;
  s.cc_events = engine::CheckEvents{cc_event_list, &cc_event_nr};
  return s;
}

}  // namespace

template <class... Args>
__device__ void cuPrintf(const char* format, Args... args) {
  vorna::cu_printf(device_ring(), format, args...);
}

// An internal error: recorded once in assert_code and printed; every warp
// then stops at its next heartbeat, leaving the GPU state for the host.
__device__ void gpu_die(int code) {
  vorna::IPCPage* page = ipc;
  if (page != nullptr) vorna::gpu_die_on(page, device_ring(), code);
}

// A consistency-check event for the host: appended to cc_event_list and
// counted in cc_event_nr, with cc_event_pending set in the page. False when
// the list is full.
__device__ bool cc_event_report(int kind, std::uint64_t position) {
  return vorna::cc_event_append(cc_event_list, &cc_event_nr, ipc, kind, position);
}

__global__ void __launch_bounds__(384) gpu_nvme_main(int queue_limit) {
  vorna::IPCPage* page = ipc;
  if (page == nullptr) return;
  const unsigned warp = threadIdx.x / kWarpSize;
  std::int32_t* stamp = nullptr;
  if (blockIdx.x < vorna::kPrimaryMaxBlocks && warp < vorna::kPrimaryWarpsPerBlock) {
    stamp = &page->primary_stamps[vorna::primary_stamp_index(blockIdx.x, warp)];
  }
  // Numbered across the blocks first: a group's queues (served by
  // consecutive workers) spread over the multiprocessors.
  const int index = static_cast<int>(warp * gridDim.x + blockIdx.x);
  const vorna::engine::DeviceEnv env{vorna::engine::GfTables{glb_gf8pow2_tbl, glb_gf8log2_tbl}};
  vorna::engine::EngineWorker<vorna::engine::DeviceEnv> worker(env, engine_shared(page), index);
  serve_until_run_ends(page, stamp, [&] { return worker.ready() && worker.poll() > 0; });
}

__global__ void __launch_bounds__(1024) gpu_k2(int cpu_count) {
  vorna::IPCPage* page = ipc;
  if (page == nullptr) return;
  const unsigned warp = threadIdx.x / kWarpSize;
  std::int32_t* stamp = nullptr;
  if (blockIdx.x < vorna::kSecondaryBlocks && warp < vorna::kSecondaryWarpsPerBlock) {
    stamp = &page->secondary_stamps[vorna::secondary_stamp_index(blockIdx.x, warp)];
  }
  serve_until_run_ends(page, stamp, [] { return false; });
}

// The run's IPC page reaches the GPU code only through this kernel, with the
// number of drive-group queues per group.
__global__ void __launch_bounds__(512) f78(vorna::IPCPage* page, int cpu_count) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    ipc = page;
    g_active_dgq_nr = cpu_count;
    __threadfence();
  }
}

// Per run: the warps that serve queues, each with its own member queue id,
// so never more than a member drive has queues.
__global__ void f79(int queue_limit, int primary_block_count) {
  const int warps = primary_block_count * vorna::kPrimaryWarpsPerBlock;
  int workers = queue_limit < warps ? queue_limit : warps;
  if (workers > vorna::engine::kMaxMemberQueues) workers = vorna::engine::kMaxMemberQueues;
  total_phyq_warps = workers > 0 ? workers : 0;
  __threadfence();
}

// Per run: the failures found in the last run were handed to the host
// through pd_state; the host's record says what holds now.
__global__ void __launch_bounds__(512) f80() {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    failed_pd_mask = 0;
    __threadfence();
  }
}
// Per activation: the GF(2^8) tables are zero at load and are filled here,
// before any parity work can read them.
__global__ void __launch_bounds__(512) f81() {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    vorna::engine::gf_fill_tables(glb_gf8pow2_tbl, glb_gf8log2_tbl);
  }
}

namespace vorna::gpu_rt {

const void* gpu_if_kernel_read_ptr();
const void* gpu_if_kernel_set_dbl();

const DeviceCodeEntries& device_code_entries() {
  static const DeviceCodeEntries entries = [] {
    DeviceCodeEntries e;
    auto kernel = [&](DevKernel k, const void* entry) { e.kernels[static_cast<int>(k)] = entry; };
    kernel(DevKernel::gpu_nvme_main, reinterpret_cast<const void*>(&gpu_nvme_main));
    kernel(DevKernel::gpu_k2, reinterpret_cast<const void*>(&gpu_k2));
    kernel(DevKernel::f78, reinterpret_cast<const void*>(&f78));
    kernel(DevKernel::f79, reinterpret_cast<const void*>(&f79));
    kernel(DevKernel::f80, reinterpret_cast<const void*>(&f80));
    kernel(DevKernel::f81, reinterpret_cast<const void*>(&f81));
    kernel(DevKernel::read_ptr, gpu_if_kernel_read_ptr());
    kernel(DevKernel::set_dbl, gpu_if_kernel_set_dbl());

    auto symbol = [&](DevSymbol s, const void* entry) { e.symbols[static_cast<int>(s)] = entry; };
#define VORNA_SYMBOL(name) symbol(DevSymbol::name, &name)
    VORNA_SYMBOL(dma_pool);
    VORNA_SYMBOL(addr_offs);
    VORNA_SYMBOL(kern_paddr_tbls);
    VORNA_SYMBOL(gpu_paddr_tbls);
    VORNA_SYMBOL(nvme_qps);
    VORNA_SYMBOL(bar1_paddr_base);
    VORNA_SYMBOL(bar1_gaddr_base);
    VORNA_SYMBOL(bar1_page_nr);
    VORNA_SYMBOL(bar1_paddr_tbl);
    VORNA_SYMBOL(bar1_gaddr_pdprp);
    VORNA_SYMBOL(bar1_gaddr_pdp2p);
    VORNA_SYMBOL(bar1_gaddr_end);
    VORNA_SYMBOL(bar1_gaddr_tbl);
    VORNA_SYMBOL(bar1_counter_pages);
    VORNA_SYMBOL(globalPrintfBuffer);
    VORNA_SYMBOL(printfBufferLength);
    VORNA_SYMBOL(printfBufferPtr);
    VORNA_SYMBOL(cc_event_nr);
    VORNA_SYMBOL(cc_event_list);
    VORNA_SYMBOL(raid_pool_used);
    VORNA_SYMBOL(raid_cmd_pool);
    VORNA_SYMBOL(pjob_pool);
    VORNA_SYMBOL(ipc);
    VORNA_SYMBOL(KHz);
    VORNA_SYMBOL(IPC_Poll_Interval);
    VORNA_SYMBOL(glb_gf8pow2_tbl);
    VORNA_SYMBOL(glb_gf8log2_tbl);
#undef VORNA_SYMBOL
    return e;
  }();
  return entries;
}

}  // namespace vorna::gpu_rt
