/*
 * Checks the drive-group geometry helpers: how many members carry data for each RAID mode, how
 * many sectors each member needs and a resync walks, and how virtual-drive sizes in bytes round up
 * to whole stripes of 4096-byte blocks. Impossible member counts and unknown modes must give -1 or
 * 0 and log an error instead of being divided by. Rounding near 2^64 bytes must not wrap around.
 */
#include "vornaserver/raid/drive_group_geometry.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/log_capture.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's mode names read best bare

TEST(DriveGroupGeometry, MemberSharesPerModeAndCount) {
  struct Case {
    std::int32_t mode;
    std::size_t n;
    std::uint64_t blocks;
    std::int32_t data;
    std::uint64_t required;
    std::uint64_t sync_zeroed;
    std::uint64_t sync;
  };
  // The expected sector counts are eight times each member's block share, with the share rounded
  // down. For example, RAID5 with 1001 blocks over 2 data members gives 500 blocks, or 4000
  // sectors.
  const Case cases[] = {
      {DGM_RAID0, 3, 3000, 3, 8000, 8000, 8000},
      {DGM_RAID1, 2, 1000, 1, 8000, 8000, 8000},
      // A RAID10 member holds its share twice; a resync walks only the data half.
      {DGM_RAID10, 4, 1000, 4, 4000, 4000, 2000},
      {DGM_RAID5, 3, 1001, 2, 4000, 4000, 4000},
      {DGM_RAID6, 6, 4000, 4, 8000, 8000, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " n " << c.n);
    EXPECT_EQ(data_drive_count(c.mode, c.n), c.data);
    EXPECT_EQ(pd_required_sectors(0, c.mode, c.n, c.blocks), c.required);
    EXPECT_EQ(pd_sync_sectors(0, c.mode, c.n, c.blocks, true), c.sync_zeroed);
    // The last argument chooses between the zeroed and the ordinary resync length; only RAID10
    // differs, walking half its required sectors.
    EXPECT_EQ(pd_sync_sectors(0, c.mode, c.n, c.blocks, false), c.sync);
  }
}

// A damaged configuration can hand over member counts the mode cannot have;
// they are reported instead of divided by.
TEST(DriveGroupGeometry, ImpossibleMemberCountsGiveNothing) {
  test::LogCapture log;
  const std::pair<std::int32_t, std::size_t> cases[] = {
      {DGM_RAID5, 1}, {DGM_RAID6, 2}, {DGM_RAID6, 1}, {DGM_RAID0, 0}, {DGM_RAID1, 0},
      {DGM_RAID10, 0}, {7, 4}};
  // RAID5 with one member logs that no data member is left, and mode 7 logs an unknown mode. Every
  // case must return -1 or 0 from all four helpers.
  for (const auto& [mode, n] : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << mode << " n " << n);
    EXPECT_EQ(data_drive_count(mode, n), -1);
    EXPECT_EQ(pd_required_sectors(2, mode, n, 1000), 0u);
    EXPECT_EQ(pd_sync_sectors(2, mode, n, 1000, false), 0u);
    EXPECT_EQ(align_vd_blocks(mode, n, 1 << 20), 0u);
  }
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG2: 1 members leave no data member"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unknown DG2 mode: 7"));
}

TEST(DriveGroupGeometry, VdSizesRoundUpToWholeStripes) {
  test::LogCapture log;
  constexpr std::uint64_t k10MiB = 10 << 20;
  // 10 MiB is 2560 blocks of 4096 bytes, already even for 2 data members, so nothing is logged.
  EXPECT_EQ(align_vd_blocks(DGM_RAID5, 3, k10MiB), 2560u);
  EXPECT_FALSE(log.mentions("Align VD size"));
  // One extra byte needs 2561 blocks, rounded up to 2562 for 2 data members, which is 10493952
  // bytes.
  EXPECT_EQ(align_vd_blocks(DGM_RAID5, 3, k10MiB + 1), 2562u);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Align VD size from 10485761 bytes to 10493952 bytes"));
  EXPECT_EQ(align_vd_blocks(DGM_RAID1, 2, 1), 1u);
  EXPECT_EQ(align_vd_blocks(DGM_RAID10, 4, 0), 0u);
}

// Rounding a request near 2^64 bytes must not wrap into a tiny drive that
// any free-space check would pass.
TEST(DriveGroupGeometry, HugeRequestsNeverWrapToSmallSizes) {
  test::LogCapture log;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [mode, n] : {std::pair{DGM_RAID5, 3}, std::pair{DGM_RAID6, 7},
                               std::pair{DGM_RAID0, 5}}) {
    const std::uint64_t blocks = align_vd_blocks(mode, static_cast<std::size_t>(n), kMax);
    // A wrapped result would be tiny, so each mode's result must be at least kMax / 4096 blocks
    // and a whole number of stripes.
    EXPECT_GE(blocks, kMax / 4096) << "mode " << mode;
    EXPECT_EQ(blocks % static_cast<std::uint64_t>(data_drive_count(mode, n)), 0u);
  }
  // The block count rounds up to 2^52, and the log reports 2^64 bytes, a value that only fits in
  // the log's text.
  EXPECT_EQ(align_vd_blocks(DGM_RAID5, 3, kMax), std::uint64_t{1} << 52);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Align VD size from 18446744073709551615 bytes to "
                           "18446744073709551616 bytes"));
}

}  // namespace
}  // namespace vorna
