// The host's watch over the warps of a run.
#include "vornaserver/gpu/gpu_watchdog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/support/log_capture.h"

namespace vorna {
namespace {

using spdlog::level::err;

TEST(GpuWatchdog, ReportsASilentWarpAtItsMilestones) {
  for (const std::int64_t e : {3, 10, 20, 30, 40, 50, 60, 600, 1200, 3000, 3600, 7200, 36000}) {
    EXPECT_TRUE(watchdog_reports(e)) << e;
  }
  for (const std::int64_t e : {-5, 0, 1, 2, 4, 9, 11, 59, 61, 70, 599, 601, 3000 + 10, 3599, 3601,
                               5400, 7210}) {
    EXPECT_FALSE(watchdog_reports(e)) << e;
  }
}

class WatchdogPage : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(page.get(), 0, sizeof(IPCPage)); }
  std::int32_t& primary(int b, int w) { return page->primary_stamps[primary_stamp_index(b, w)]; }
  std::int32_t& secondary(int b, int w) { return page->secondary_stamps[secondary_stamp_index(b, w)]; }

  std::unique_ptr<IPCPage> page = std::make_unique<IPCPage>();
  test::LogCapture log;
};

TEST_F(WatchdogPage, ReArmsWarpsThatReportedAndNamesThoseThatDidNot) {
  constexpr std::int32_t kNow = 1'700'000'000;
  for (auto& s : page->primary_stamps) s = kNow;
  for (auto& s : page->secondary_stamps) s = kNow;
  primary(0, 0) = 0;                // reported since the last check
  primary(2, 3) = kNow - 3;         // silent for 3 seconds
  primary(4, 11) = kNow - 600;      // for ten minutes
  primary(5, 0) = kNow - 10;        // a block this run does not have
  secondary(2, 31) = 0;
  secondary(0, 7) = kNow - 20;
  secondary(1, 1) = kNow - 21;      // between milestones

  gpu_watchdog(page.get(), kNow, 5);

  EXPECT_EQ(primary(0, 0), kNow);
  EXPECT_EQ(secondary(2, 31), kNow);
  // A silent warp keeps its stamp, so its silence keeps counting.
  EXPECT_EQ(primary(2, 3), kNow - 3);
  EXPECT_TRUE(log.contains(err, "GPU Kernel 1 Block 2 Warp 3 no response over 3 seconds"));
  EXPECT_TRUE(log.contains(err, "GPU Kernel 1 Block 4 Warp 11 no response over 600 seconds"));
  EXPECT_TRUE(log.contains(err, "GPU Kernel 2 Block 0 Warp 7 no response over 20 seconds"));
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(primary(5, 0), kNow - 10);
}

TEST_F(WatchdogPage, ABlockCountOutsideTheGridTouchesNoOtherField) {
  gpu_watchdog(page.get(), 77, 1000);
  for (const auto s : page->primary_stamps) EXPECT_EQ(s, 77);
  // The flags right after the stamps are not stamps.
  for (const auto f : page->primary_flags) EXPECT_EQ(f, 0);
  gpu_watchdog(page.get(), 99, -1);
  EXPECT_EQ(primary(0, 0), 77);
}

}  // namespace
}  // namespace vorna
