// A run of the GPU kernels from the host's side: refusals, launch, watch,
// the end on a version change, an assertion, and failures on the way.
#include "vornaserver/gpu/gpu_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/gpu/gpu_machine_test.h"
#include "vornaserver/gpu/gpu_printf.h"
#include "vornaserver/gpu/nvme_qps.h"

namespace vorna {
namespace {

using gpu_rt::DevKernel;
using sim::GpuCall;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using namespace std::chrono_literals;

// Polls the condition every 5 ms and returns true the moment it holds; after the deadline it
// checks once more, so a condition that turns true during the last sleep still passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Each expectation fits min(count - 3, 6) floored at zero: 40 and 9 both give 6, 8 gives 5, 4
// gives 1, and 2 would give -1 so gives 0.
TEST(PrimaryBlockCount, LeavesThreeMultiprocessorsAndTakesAtMostSix) {
  EXPECT_EQ(primary_block_count(40), 6);
  EXPECT_EQ(primary_block_count(9), 6);
  EXPECT_EQ(primary_block_count(8), 5);
  EXPECT_EQ(primary_block_count(4), 1);
  EXPECT_EQ(primary_block_count(2), 0);
}

class GpuLaunchTest : public test::GpuMachineTest {
 protected:
  // Every run here starts with one active group (DG 1 with three members) and equal versions, so a
  // started run launches and then waits until the version changes; the refusal cases undo exactly
  // one of these.
  void SetUp() override {
    test::GpuMachineTest::SetUp();
    fill_nvme_qps_unset();
    page->active_dg[1].bytes[kDgRecordMemberCount] = 3;
    page->requested_version = page->current_version = 7;
    page->cc_dg_id = 1;
    request.ipc_page = space->GetIpcPage();
    request.cpu_count = 8;
    // 65 comes back as the first argument of f79 and of the primary grid, and cpu_count 8 as f78's
    // second and the secondary grid's first.
    request.queue_limit = 65;
    request.leave_parked = [this] { return leave_parked_; };
  }
  // A run still waiting or parked is released by allowing it to leave and moving the requested
  // version past the current one; it must be joined before the ring and queue pairs go, since it
  // may still use them.
  void TearDown() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        leave_parked_ = true;
        shared_store(&page->requested_version, shared_load(&page->current_version) + 1);
        signals_.wake.notify_all();
      }
      thread_.join();
    }
    free_printf_ring();
    fill_nvme_qps_unset();
    test::GpuMachineTest::TearDown();
  }

  // Starts the run on a GPU thread of its own, as the GPU thread does, and
  // waits, as a kicker does, until the run says it has started or ended.
  bool start() {
    // The lock is taken before the thread exists: the thread's own lock on mutex_ can only succeed
    // once wait_for releases it, so the run cannot signal done before this thread is waiting.
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] {
      std::unique_lock gpu_lock(mutex_);
      launch_gpu_kernels(*gpu, gpu_lock, signals_, request);
      returned_ = true;
    });
    // True whether the run launched or refused; false only after ten seconds without a signal.
    return signals_.done.wait_for(lock, 10s) == std::cv_status::no_timeout;
  }
  // Asks for another run, as a kick does; true when the run then answered.
  bool kick() {
    std::unique_lock lock(mutex_);
    // Bumping requested rather than current version makes each kick a new request even while a
    // parked run leaves current unchanged.
    shared_store(&page->requested_version, shared_load(&page->requested_version) + 1);
    signals_.wake.notify_all();
    // A parked run that answers still signals done, which is what the assertion test relies on.
    return signals_.done.wait_for(lock, 5s) == std::cv_status::no_timeout;
  }
  void end_run() {
    {
      // The lock is dropped before the join because the run thread needs mutex_ to finish.
      std::lock_guard lock(mutex_);
      shared_store(&page->requested_version, shared_load(&page->requested_version) + 1);
      signals_.wake.notify_all();
    }
    thread_.join();
  }
  // Launches are counted since the machine was set up, so a second run in one test finds two
  // primary launches.
  std::vector<sim::SimLaunch> launches_of(DevKernel k) {
    std::vector<sim::SimLaunch> out;
    for (const auto& l : sim_gpu().launches()) {
      if (l.args.kernel() == k) out.push_back(l);
    }
    return out;
  }

  GpuRunRequest request;
  std::mutex mutex_;
  GpuRunSignals signals_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  bool leave_parked_ = false;  // guarded by mutex_
};

TEST_F(GpuLaunchTest, ARunLaunchesBothGridsAndEndsOnAVersionChange) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(returned_);
  const auto f78 = launches_of(DevKernel::f78);
  ASSERT_EQ(f78.size(), 1u);
  EXPECT_EQ(f78[0].args.value(0), request.ipc_page.device);
  EXPECT_EQ(f78[0].args.i32(1), 8);
  // 2048 threads in all for f78, however they are split into grid and block.
  EXPECT_EQ(f78[0].grid.count() * f78[0].block.count(), 4u * 512);
  const auto f79 = launches_of(DevKernel::f79);
  ASSERT_EQ(f79.size(), 1u);
  EXPECT_EQ(f79[0].args.i32(0), 65);
  EXPECT_EQ(f79[0].args.i32(1), 6);  // 40 multiprocessors
  EXPECT_EQ(launches_of(DevKernel::f80).size(), 1u);
  const auto primary = launches_of(DevKernel::gpu_nvme_main);
  const auto secondary = launches_of(DevKernel::gpu_k2);
  ASSERT_EQ(primary.size(), 1u);
  ASSERT_EQ(secondary.size(), 1u);
  // Six blocks is primary_block_count of the simulated GPU's 40 multiprocessors.
  EXPECT_EQ(primary[0].grid.count(), 6u);
  EXPECT_EQ(primary[0].block.count(), 384u);
  EXPECT_EQ(primary[0].dynamic_shared_memory, 37376u);
  EXPECT_EQ(primary[0].args.i32(0), 65);
  // The primary grid shares the stream of f78; the secondary grid gets a stream of its own.
  EXPECT_EQ(primary[0].stream, f78[0].stream);
  EXPECT_EQ(secondary[0].grid.count(), 3u);
  EXPECT_EQ(secondary[0].block.count(), 1024u);
  EXPECT_EQ(secondary[0].dynamic_shared_memory, 15808u);
  EXPECT_EQ(secondary[0].args.i32(0), 8);
  EXPECT_NE(secondary[0].stream, primary[0].stream);
  EXPECT_TRUE(log.contains(debug, "primary grid shared memory attributes (Carveout:100, Static:0, Dynamic:37376)"));
  EXPECT_TRUE(log.contains(debug, "secondary grid shared memory attributes (Carveout:100, Static:0, Dynamic:15808)"));

  // The page as the run prepared it, and the ring the GPU code prints into.
  EXPECT_EQ(page->primary_block_count, 6);
  const HostPrintfRing ring = host_printf_ring();
  ASSERT_NE(ring.address, 0u);
  // A read position equal to the address means nothing has been read yet.
  EXPECT_EQ(ring.read_position, ring.address);
  std::uint64_t gpu_ring = 0;
  // The GPU code finds the ring through globalPrintfBuffer, which must hold the host ring's
  // address.
  std::memcpy(&gpu_ring, sim_gpu().symbol_memory(gpu_rt::DevSymbol::globalPrintfBuffer), 8);
  EXPECT_EQ(gpu_ring, ring.address);
  // The warps are alive: they keep clearing their stamps.
  EXPECT_TRUE(eventually([&] { return shared_load(&page->secondary_stamps[95]) == 0; }));

  end_run();
  EXPECT_TRUE(returned_);
  // Ending clears the group id, frees the ring and destroys both streams, which the simulator then
  // no longer knows.
  EXPECT_EQ(page->cc_dg_id, -1);
  EXPECT_EQ(host_printf_ring().address, 0u);
  EXPECT_EQ(sim_gpu().stream_query(primary[0].stream), gpu_rt::err::kInvalidResourceHandle);
  EXPECT_EQ(sim_gpu().stream_query(secondary[0].stream), gpu_rt::err::kInvalidResourceHandle);
}

TEST_F(GpuLaunchTest, AUselessRunIsRefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void()> edit;
    spdlog::level::level_enum level;
    const char* message;
  };
  // Each case breaks one condition of SetUp's request or page; the run must still release its
  // kicker, end on its own, log why, and launch and allocate nothing.
  const Case cases[] = {
      {"cpus", [this] { request.cpu_count = 129; }, err,
       "cpunr(129) > NVMeMaxDGQNR(128)"},
      {"queues", [this] { request.changed_queues = {2592}; }, err,
       "Failed to update nvme qps"},
      {"groups", [this] { page->active_dg[1].bytes[kDgRecordMemberCount] = 0; },
       info, "No active DGs"},
      {"idle", [this] { request.all_groups_idle = true; }, info, "gpu idle"},
  };
  for (const auto& c : cases) {
    // The request is saved and restored and the member count reset, so each case starts from
    // SetUp's state.
    const GpuRunRequest kept_request = request;
    log.clear();
    c.edit();
    EXPECT_TRUE(start()) << c.name;  // the kicker is released
    thread_.join();
    EXPECT_TRUE(log.contains(c.level, c.message)) << c.name;
    EXPECT_TRUE(sim_gpu().launches().empty()) << c.name;
    EXPECT_EQ(host_printf_ring().address, 0u) << c.name;
    request = kept_request;
    page->active_dg[1].bytes[kDgRecordMemberCount] = 3;
  }
}

TEST_F(GpuLaunchTest, IdleGroupsStillRunWithPendingWorkOrWhenKeptResident) {
  request.all_groups_idle = true;
  // Pending work overrides all groups being idle.
  shared_store(&page->pending_work, std::uint64_t{1});
  ASSERT_TRUE(start());
  EXPECT_EQ(launches_of(DevKernel::gpu_nvme_main).size(), 1u);
  end_run();

  shared_store(&page->pending_work, std::uint64_t{0});
  request.keep_resident = true;
  ASSERT_TRUE(start());
  // Two, because the first run's launch is still counted.
  EXPECT_EQ(launches_of(DevKernel::gpu_nvme_main).size(), 2u);
  end_run();
  EXPECT_FALSE(log.mentions("gpu idle"));
}

TEST_F(GpuLaunchTest, TheWatchNamesSilentWarpsAndDmaErrorsEveryHalfSecond) {
  // Only warp 3 of block 2 in the primary grid stops clearing its stamp.
  sim_gpu().stall_warps(sim::kPrimaryGrid, 2, 3);
  ASSERT_TRUE(start());
  {
    std::lock_guard lock(mutex_);
    // Written under mutex_, as the run reads the page while holding it.
    shared_store(&page->dma_error_count[5], std::int32_t{2});
  }
  // The stalled warp's stamp was set at the start; eight seconds on, its
  // silence reaches ten seconds within a few checks (or, on a machine too
  // busy to check that second, twenty).
  machine().clock().advance(8s);
  EXPECT_TRUE(eventually([&] { return log.mentions("GPU Kernel 1 Block 2 Warp 3 no response over"); },
                         25s));
  EXPECT_TRUE(eventually([&] { return log.contains(err, "PDInst[5] have 2 DMA errors"); }));
  // Warps that keep clearing their stamps are never named.
  EXPECT_FALSE(log.mentions("Warp 4 no response"));
  end_run();
}

TEST_F(GpuLaunchTest, AnAssertionParksTheRunWithoutBlockingKicks) {
  ASSERT_TRUE(start());
  sim_gpu().raise_assertion(17);
  // The run marks the assertion by setting the group id to -1 and copying the GPU's code into the
  // page.
  EXPECT_TRUE(eventually([&] { return shared_load(&page->cc_dg_id) == -1; }));
  EXPECT_EQ(shared_load(&page->assert_code), 17);
  // A kick is answered and the run stays parked, the GPU as the GPU code left it.
  EXPECT_TRUE(kick());
  EXPECT_TRUE(kick());
  // Parked, the run answers kicks but neither returns nor tears down, so the ring stays for the
  // dump and no grid is launched again.
  EXPECT_FALSE(returned_);
  EXPECT_NE(host_printf_ring().address, 0u);
  EXPECT_EQ(launches_of(DevKernel::gpu_nvme_main).size(), 1u);

  // The GPU code's last words are there for the dump.
  dump_gpu_assert_info();
  EXPECT_TRUE(log.contains(err, "GPU assertion, code 17\n"));

  // The service going away lets the parked run return, still touching nothing.
  {
    std::lock_guard lock(mutex_);
    leave_parked_ = true;
  }
  // Once leaving is allowed, a kick makes the parked run return, and it still leaves the ring in
  // place.
  EXPECT_TRUE(kick());
  thread_.join();
  EXPECT_NE(host_printf_ring().address, 0u);
}

TEST_F(GpuLaunchTest, AFailureBeforeTheGridsRunReleasesWhatTheRunTook) {
  struct Case {
    GpuCall call;
    int after;
    const char* message;
  };
  // The fault fails one call after `after` successful calls of its kind; three launches (f78, f79,
  // f80) come before the primary grid, so a fault after three hits the primary launch.
  const Case cases[] = {
      {GpuCall::kStreamCreate, 0, "Failed to create stream 1"},
      {GpuCall::kStreamCreate, 1, "Failed to create stream 2"},
      {GpuCall::kMalloc, 0, "Failed to init cuPrintf"},
      {GpuCall::kFuncSetAttribute, 0, "Set primary grid shared memory carve-out preference failed"},
      {GpuCall::kFuncSetAttribute, 3, "Set secondary grid shared memory size:15808 failed"},
      {GpuCall::kLaunchKernel, 3, "Launch primary grid Error: "},
  };
  for (const auto& c : cases) {
    log.clear();
    sim_gpu().faults().clear();
    auto calls = [&](GpuCall call) { return sim_gpu().calls(call); };
    // Call counts accumulate across cases, so each case measures only its own difference.
    const int created = calls(GpuCall::kStreamCreate);
    const int destroyed = calls(GpuCall::kStreamDestroy);
    const int allocated = calls(GpuCall::kMalloc);
    const int freed = calls(GpuCall::kFree);
    sim_gpu().faults().fail(c.call, gpu_rt::err::kInvalidValue, 1, c.after);
    EXPECT_TRUE(start()) << c.message;
    thread_.join();
    EXPECT_TRUE(log.mentions(c.message)) << c.message;
    EXPECT_EQ(host_printf_ring().address, 0u) << c.message;
    // Every stream made is destroyed, and the ring's memory freed.
    const int failed_create = c.call == GpuCall::kStreamCreate ? 1 : 0;
    EXPECT_EQ(calls(GpuCall::kStreamDestroy) - destroyed,
              calls(GpuCall::kStreamCreate) - created - failed_create) << c.message;
    const int failed_malloc = c.call == GpuCall::kMalloc ? 1 : 0;
    EXPECT_EQ(calls(GpuCall::kFree) - freed, calls(GpuCall::kMalloc) - allocated - failed_malloc)
        << c.message;
    EXPECT_TRUE(launches_of(DevKernel::gpu_nvme_main).empty()) << c.message;
  }
}

TEST_F(GpuLaunchTest, AFailedSecondaryLaunchKeepsWatchingTheRunningPrimaryGrid) {
  // The fifth launch is the secondary grid, so the primary grid is already running when it fails.
  sim_gpu().faults().fail(GpuCall::kLaunchKernel, gpu_rt::err::kLaunchOutOfResources, 1, 4);
  ASSERT_TRUE(start());
  EXPECT_TRUE(log.mentions("Launch secondary grid Error: "));
  ASSERT_EQ(launches_of(DevKernel::gpu_nvme_main).size(), 1u);
  // Its ring and streams stay while the primary grid may write into them.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(returned_);
  EXPECT_NE(host_printf_ring().address, 0u);
  end_run();
  EXPECT_EQ(host_printf_ring().address, 0u);
  EXPECT_EQ(page->cc_dg_id, -1);
}

}  // namespace
}  // namespace vorna
