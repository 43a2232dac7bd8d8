// A run of the GPU kernels on the simulated GPU: the host-visible protocol
// that the launch and the watchdog rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/sim/gpu/sim_gpu.h"

namespace vorna::sim {
namespace {

using namespace gpu_rt;

// Non-zero, so that stamps_cleared() can tell stamps no warp has touched from those the warps have
// zeroed.
constexpr std::int32_t kStampBeforeRun = 1700000000;
// The primary grid's block count in start_run. stamps_cleared() checks only blocks 0 to 4, so
// block 5's stamps stay as set.
constexpr int kPrimaryBlocks = 5;

// Polls every millisecond for up to ten seconds. One last check after the deadline lets a
// condition that turns true right at the boundary still pass.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class PersistentGrids : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page is aligned to 4096, and the layout test fixes sizeof(IPCPage) at 4096, so the size
    // is a multiple of the alignment as aligned_alloc needs.
    page_ = static_cast<IPCPage*>(std::aligned_alloc(4096, sizeof(IPCPage)));
    std::memset(page_, 0, sizeof(IPCPage));
    // Mapped registration is what lets host_get_device_pointer give the GPU code an address for
    // the page.
    ASSERT_EQ(gpu_.host_register(page_, sizeof(IPCPage),
                                 host_register_flag::kPortable | host_register_flag::kMapped),
              err::kSuccess);
    ASSERT_EQ(gpu_.host_get_device_pointer(&page_device_, page_, 0), err::kSuccess);
    for (auto& s : page_->primary_stamps) s = kStampBeforeRun;
    for (auto& s : page_->secondary_stamps) s = kStampBeforeRun;
    // Equal versions with no assert_code mean run_is_over is false, so the grids keep running
    // until a case changes requested_version.
    shared_store(&page_->requested_version, std::uint64_t{4});
    shared_store(&page_->current_version, std::uint64_t{4});
    ASSERT_EQ(gpu_.stream_create(&stream1_), err::kSuccess);
    ASSERT_EQ(gpu_.stream_create(&stream2_), err::kSuccess);
  }
  void TearDown() override {
    // However a case ended, its grids end before the page goes.
    shared_store(&page_->requested_version, shared_load(&page_->current_version) + 1);
    gpu_.device_synchronize();
    gpu_.host_unregister(page_);
    std::free(page_);
  }

  // f78 hands the page to the GPU code, then both grids start, as a run does.
  void start_run() {
    ASSERT_EQ(gpu_.launch_kernel(KernelArgs::f78(page_device_, 8), {4}, {512}, 0, stream1_), err::kSuccess);
    // Waiting here surfaces f78's result before the long-running grids start.
    ASSERT_EQ(gpu_.stream_synchronize(stream1_), err::kSuccess);
    // 384 threads are 12 warps of 32 and 1024 threads are 32 warps, matching the 12 and 32 stamps
    // per block the layout test indexes. The grids run on separate streams, so both run at once.
    ASSERT_EQ(gpu_.launch_kernel(KernelArgs::gpu_nvme_main(65), {kPrimaryBlocks}, {384}, 37376, stream1_),
              err::kSuccess);
    ASSERT_EQ(gpu_.launch_kernel(KernelArgs::gpu_k2(8), {3}, {1024}, 15808, stream2_), err::kSuccess);
  }

  // Checks the primary grid's five blocks only, but every secondary block.
  bool stamps_cleared() const {
    for (int b = 0; b < kPrimaryBlocks; ++b) {
      for (int w = 0; w < kPrimaryWarpsPerBlock; ++w) {
        if (shared_load(&page_->primary_stamps[primary_stamp_index(b, w)]) != 0) return false;
      }
    }
    for (int i = 0; i < kSecondaryBlocks * kSecondaryWarpsPerBlock; ++i) {
      if (shared_load(&page_->secondary_stamps[i]) != 0) return false;
    }
    return true;
  }

  // Moving requested_version past current_version makes the two differ, which ends the run.
  void ask_for_another_run() {
    shared_store(&page_->requested_version, shared_load(&page_->requested_version) + 1);
  }

  SimGpu gpu_;
  IPCPage* page_ = nullptr;
  DevicePtr page_device_ = 0;
  Stream stream1_ = 0;
  Stream stream2_ = 0;
};

TEST_F(PersistentGrids, WarpsClearTheirStampsUntilTheVersionChanges) {
  start_run();
  ASSERT_TRUE(eventually([&] { return stamps_cleared(); }));
  // The warps keep clearing while the run lasts.
  shared_store(&page_->primary_stamps[primary_stamp_index(1, 4)], kStampBeforeRun);
  shared_store(&page_->secondary_stamps[secondary_stamp_index(2, 31)], kStampBeforeRun);
  EXPECT_TRUE(eventually([&] { return stamps_cleared(); }));
  // A block the grid does not have keeps its stamps.
  EXPECT_EQ(shared_load(&page_->primary_stamps[primary_stamp_index(5, 0)]), kStampBeforeRun);
  // Both streams report kNotReady because the grids are still running.
  EXPECT_EQ(gpu_.stream_query(stream1_), err::kNotReady);
  EXPECT_EQ(gpu_.stream_query(stream2_), err::kNotReady);

  ask_for_another_run();
  EXPECT_EQ(gpu_.stream_synchronize(stream1_), err::kSuccess);
  EXPECT_EQ(gpu_.stream_synchronize(stream2_), err::kSuccess);
  // assert_code still 0: the run ended through the version change, not an assertion.
  EXPECT_EQ(shared_load(&page_->assert_code), 0);
}

TEST_F(PersistentGrids, AStalledWarpKeepsItsStampAndStillEndsWithTheRun) {
  // Stalls warp 3 of block 2 of the primary grid. Warps 2 and 4 of that block still clear, while
  // warp 3 keeps its stamp.
  gpu_.stall_warps(kPrimaryGrid, 2, 3);
  start_run();
  ASSERT_TRUE(eventually([&] {
    return shared_load(&page_->primary_stamps[primary_stamp_index(2, 2)]) == 0 &&
           shared_load(&page_->primary_stamps[primary_stamp_index(2, 4)]) == 0;
  }));
  EXPECT_EQ(shared_load(&page_->primary_stamps[primary_stamp_index(2, 3)]), kStampBeforeRun);
  ask_for_another_run();
  // The stalled warp does not keep the device from finishing once the run is over.
  EXPECT_EQ(gpu_.device_synchronize(), err::kSuccess);
}

TEST_F(PersistentGrids, AnAssertionStopsTheGridsAndLeavesItsRecord) {
  // The run's printf ring, as the launch sets it up.
  DevicePtr ring = 0;
  // The ring is allocated and zeroed, and its address is written to both buffer symbols along with
  // its length, so the assertion has somewhere to write its record.
  ASSERT_EQ(gpu_.malloc_device(&ring, kPrintfRingLength), err::kSuccess);
  ASSERT_EQ(gpu_.memset_device(ring, 0, kPrintfRingLength), err::kSuccess);
  const std::int32_t length = kPrintfRingLength;
  ASSERT_EQ(gpu_.memcpy_to_symbol(DevSymbol::globalPrintfBuffer, &ring, 8, 0), err::kSuccess);
  ASSERT_EQ(gpu_.memcpy_to_symbol(DevSymbol::printfBufferPtr, &ring, 8, 0), err::kSuccess);
  ASSERT_EQ(gpu_.memcpy_to_symbol(DevSymbol::printfBufferLength, &length, 4, 0), err::kSuccess);

  start_run();
  ASSERT_TRUE(eventually([&] { return stamps_cleared(); }));
  gpu_.raise_assertion(17);
  // The grids end by themselves: the host did not ask for another run.
  EXPECT_EQ(gpu_.stream_synchronize(stream1_), err::kSuccess);
  EXPECT_EQ(gpu_.stream_synchronize(stream2_), err::kSuccess);
  EXPECT_EQ(shared_load(&page_->assert_code), 17);
  // The versions are still equal, so the grids stopped because of assert_code alone.
  EXPECT_EQ(shared_load(&page_->requested_version), shared_load(&page_->current_version));

  const std::uint8_t* record = gpu_.host_view(ring, kPrintfRecordSize);
  ASSERT_NE(record, nullptr);
  // The first two bytes, read little-endian, must be the record magic.
  EXPECT_EQ(record[0] | record[1] << 8, kPrintfRecordMagic);
  std::uint64_t position = 0;
  std::memcpy(&position, gpu_.symbol_memory(DevSymbol::printfBufferPtr), 8);
  // printfBufferPtr has moved on by exactly one record, so the assertion wrote one record.
  EXPECT_EQ(position, ring + kPrintfRecordSize);
}

TEST_F(PersistentGrids, APageTheGpuCannotReachFaultsTheRun) {
  std::uint8_t unregistered[4096];
  // A stack buffer's host address, never registered, passed as if it were a device pointer.
  const auto wrong = reinterpret_cast<DevicePtr>(unregistered);  // a host address, not a device one
  ASSERT_EQ(gpu_.launch_kernel(KernelArgs::f78(wrong, 8), {4}, {512}, 0, stream1_), err::kSuccess);
  // The launch itself is accepted; the fault is reported only when the stream is synchronized.
  EXPECT_EQ(gpu_.stream_synchronize(stream1_), err::kIllegalAddress);
  // The fault spoils the context, as on a real GPU.
  EXPECT_EQ(gpu_.launch_kernel(KernelArgs::f80(), {4}, {512}, 0, stream1_), err::kIllegalAddress);
}

}  // namespace
}  // namespace vorna::sim
