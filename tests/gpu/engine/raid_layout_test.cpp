/*
 * Checks the RAID layout and sizing functions against reference rules written out in the test
 * itself. It covers RAID0, 1, 10, 5 and 6 with member counts up to 32. The host_* helpers restate
 * each member's required sectors, sync span and data drive count, and every mode's results are
 * compared with them. The later tests map each group block to its member copies and back, follow
 * the parity rotation, check where RAID10 puts its mirrors and walk block ranges row by row, all
 * through a RaidGeometry of mode, member count and group block count.
 */
#include "vornaserver/gpu/engine/raid_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace vorna::engine {
namespace {

// The host helpers are called with static_cast<int>(mode), so the comparisons only hold if kRaid0,
// kRaid1, kRaid10, kRaid5 and kRaid6 convert to 1 through 5 in that order.
constexpr RaidMode kModes[] = {RaidMode::kRaid0, RaidMode::kRaid1, RaidMode::kRaid10,
                               RaidMode::kRaid5, RaidMode::kRaid6};

// ---- The host's size rules, written out as the drive-group code states them.
std::uint64_t host_required_sectors(int mode, std::uint64_t n, std::uint64_t block_num) {
  // Each member's share of block_num blocks is rounded down to a whole block, at 8 sectors per
  // block. RAID0 splits over n members, RAID1 keeps a full copy everywhere, RAID10 spreads two
  // copies over n, and RAID5 and RAID6 spread over n-1 and n-2 data drives. Example: RAID5 with
  // n=5 and 1000 blocks gives 1000/4 = 250 blocks, which is 2000 sectors.
  switch (mode) {
    case 1: return (block_num / n) * 8;
    case 2: return block_num * 8;
    case 3: return (block_num * 2 / n) * 8;
    case 4: return (block_num / (n - 1)) * 8;
    case 5: return (block_num / (n - 2)) * 8;
  }
  return 0;
}

std::uint64_t host_sync_sectors(int mode, std::uint64_t n, std::uint64_t block_num, bool zero_init) {
  const std::uint64_t required = host_required_sectors(mode, n, block_num);
  // Only RAID10 without zero_init syncs half of the required span. For 4 members and 1000 blocks
  // the required span is 2000/4*8 = 4000 sectors and the sync span is 2000.
  return mode == 3 && !zero_init ? required / 2 : required;
}

int host_data_drive_count(int mode, int n) {
  switch (mode) {
    case 1: return n;
    case 2: return 1;
    case 3: return n;
    case 4: return n - 1;
    case 5: return n - 2;
  }
  // -1 marks a mode outside 1 to 5.
  return -1;
}

// RAID10 also needs an even count so that every member has a mirror partner.
bool valid_count(RaidMode mode, int n) {
  switch (mode) {
    case RaidMode::kRaid0: return n >= 1;
    case RaidMode::kRaid1: return n >= 2;
    case RaidMode::kRaid10: return n >= 2 && n % 2 == 0;
    case RaidMode::kRaid5: return n >= 3;
    case RaidMode::kRaid6: return n >= 4;
  }
  return false;
}

TEST(RaidSizesTest, MemberSectorsAgreeWithTheHostRulesForEveryMemberCount) {
  // The sizes include zero, one block, counts that no member count divides, and values past 2^32
  // and 2^40, so both truncating division and 64-bit arithmetic are exercised.
  const std::uint64_t sizes[] = {0, 1, 7, 999, 1000, 4096, 123457, 1ull << 33, (1ull << 40) + 12345};
  for (RaidMode mode : kModes) {
    const int m = static_cast<int>(mode);
    for (int n = 1; n <= 32; ++n) {
      EXPECT_EQ(member_count_valid(mode, n), valid_count(mode, n)) << m << "/" << n;
      if (!valid_count(mode, n)) {
        // A count the mode does not accept yields zero sectors rather than an error.
        EXPECT_EQ(member_required_sectors(mode, n, 1000), 0u);
        continue;
      }
      EXPECT_EQ(data_drive_count(mode, n), host_data_drive_count(m, n));
      // The head stripe is one row: as many blocks as there are data drives.
      EXPECT_EQ(head_stripe_blocks(mode, n), static_cast<std::uint64_t>(host_data_drive_count(m, n)));
      for (std::uint64_t blocks : sizes) {
        const auto un = static_cast<std::uint64_t>(n);
        ASSERT_EQ(member_required_sectors(mode, n, blocks), host_required_sectors(m, un, blocks))
            << m << "/" << n << "/" << blocks;
        for (bool zero : {false, true}) {
          ASSERT_EQ(member_sync_sectors(mode, n, blocks, zero), host_sync_sectors(m, un, blocks, zero));
        }
        // Everything the layout places fits in what each member provides,
        // and a walk over the sync span reaches every row that holds data.
        const RaidGeometry g{mode, n, blocks};
        // Everything placed must fit the member size, and even the smaller RAID10 sync span taken
        // without zero_init must reach every layout row.
        EXPECT_LE(member_blocks_used(g) * kSectorsPerBlock, member_required_sectors(mode, n, blocks));
        EXPECT_GE(member_sync_sectors(mode, n, blocks, false), layout_rows(g) * kSectorsPerBlock);
        // At most one partial row stays outside the layout. Example: RAID5 on 5 members with 999
        // blocks places 249 rows of 4, which is 996 blocks, and leaves 3.
        EXPECT_LE(blocks - layout_blocks(g), static_cast<std::uint64_t>(row_width(g) - 1));
      }
    }
  }
  EXPECT_EQ(member_sync_sectors(RaidMode::kRaid10, 4, 1000, true), 4000u);
  EXPECT_EQ(member_sync_sectors(RaidMode::kRaid10, 4, 1000, false), 2000u);
  // Six RAID6 members leave 4 data drives, so the head stripe is 4 blocks.
  EXPECT_EQ(head_stripe_blocks(RaidMode::kRaid6, 6), 4u);
  EXPECT_EQ(member_required_sectors(static_cast<RaidMode>(7), 4, 1000), 0u);
}

// A virtual drive sized by the host (a whole number of data_drive_count
// blocks) and placed after the head stripe or another such drive covers
// whole rows; the kernel driver's stripe hint for RAID5/6 (in KiB) is a whole
// number of rows too.
TEST(RaidSizesTest, VirtualDriveUnitsAndStripeHintsAreWholeRows) {
  for (RaidMode mode : kModes) {
    for (int n = 1; n <= 32; ++n) {
      if (!valid_count(mode, n)) continue;
      const int d = host_data_drive_count(static_cast<int>(mode), n);
      const RaidGeometry g{mode, n, 1000000};
      const std::uint64_t unit = static_cast<std::uint64_t>(d);
      // Starting just past the head stripe, which fills row 0, a span three units long must begin
      // on row 1 and cover that row whole.
      const RowSpan span = row_span_at(g, head_stripe_blocks(mode, n), head_stripe_blocks(mode, n) + 3 * unit);
      EXPECT_TRUE(span.whole_row);
      EXPECT_EQ(span.row, 1u);
      if (mode == RaidMode::kRaid5 || mode == RaidMode::kRaid6) {
        // The hint is capped at 124 KiB per data drive or 2048 KiB, then rounded down to a
        // multiple of 4*d KiB. Example: d=30 gives a cap of 2048, rounded to 2040 KiB, which is
        // exactly 17 rows of 30 × 4096 bytes.
        const int cap = 124 * d < 2048 ? 124 * d : 2048;
        const int stripe_kib = cap / (4 * d) * (4 * d);
        EXPECT_EQ(stripe_kib * 1024 % (row_width(g) * 4096), 0) << n;
      }
    }
  }
}

// Every member block of a small group is one group block's copy, or parity,
// or, beyond the layout, nothing; every group block's copies lie on distinct
// members and map back.
TEST(RaidLayoutTest, EveryBlockOfSmallGroupsRoundTrips) {
  for (RaidMode mode : kModes) {
    for (int n = 1; n <= 12; ++n) {
      if (!valid_count(mode, n)) continue;
      for (std::uint64_t blocks : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{97}}) {
        const RaidGeometry g{mode, n, blocks};
        const int d = row_width(g);
        // seen counts how often each member block is reached from a group block. It must end at 1
        // for data and 0 for parity.
        std::vector<std::vector<int>> seen(n, std::vector<int>(member_blocks_used(g), 0));
        for (std::uint64_t b = 0; b < layout_blocks(g); ++b) {
          std::set<int> members;
          for (int c = 0; c < copy_count(g); ++c) {
            const MemberBlock at = locate_block(g, b, c);
            ASSERT_GE(at.member, 0);
            ASSERT_LT(at.member, n);
            ASSERT_LT(at.block, member_blocks_used(g));
            ASSERT_EQ(group_block_at(g, at.member, at.block), b);
            ++seen[at.member][at.block];
            members.insert(at.member);
          }
          // A set smaller than copy_count would mean two copies share one member.
          ASSERT_EQ(static_cast<int>(members.size()), copy_count(g));
        }
        for (int m = 0; m < n; ++m) {
          for (std::uint64_t mb = 0; mb < member_blocks_used(g); ++mb) {
            const std::uint64_t b = group_block_at(g, m, mb);
            if (b == kNotGroupData) {
              // A block holding no group data must sit past the data places and be that row's
              // parity member at index place-d.
              const int place = row_place_of_member(g, mb, m);
              ASSERT_GE(place, d) << "only parity holds no group block";
              ASSERT_EQ(parity_member(g, mb, place - d), m);
              ASSERT_EQ(seen[m][mb], 0);
            } else {
              ASSERT_EQ(seen[m][mb], 1);
            }
          }
          // The first block past the used span, and a member index equal to n, both read as no
          // data.
          EXPECT_EQ(group_block_at(g, m, member_blocks_used(g)), kNotGroupData);
        }
        EXPECT_EQ(group_block_at(g, n, 0), kNotGroupData);
      }
    }
  }
}

TEST(RaidLayoutTest, ParityRotatesOverEveryMemberAndRowsHoldEachPlaceOnce) {
  for (int n = 3; n <= 32; ++n) {
    for (RaidMode mode : {RaidMode::kRaid5, RaidMode::kRaid6}) {
      if (!valid_count(mode, n)) continue;
      const RaidGeometry g{mode, n, 1ull << 20};
      std::set<int> p_members;
      // Walking 2n rows takes the rotation past each member twice.
      for (std::uint64_t row = 0; row < static_cast<std::uint64_t>(2 * n); ++row) {
        std::set<int> places;
        for (int m = 0; m < n; ++m) places.insert(row_place_of_member(g, row, m));
        ASSERT_EQ(static_cast<int>(places.size()), n);
        // n distinct places whose largest is n-1 means each place 0..n-1 occurs exactly once in
        // the row.
        ASSERT_EQ(*places.rbegin(), n - 1);
        for (int k = 0; k < row_width(g); ++k) ASSERT_EQ(row_place_of_member(g, row, data_member(g, row, k)), k);
        p_members.insert(parity_member(g, row, kParityP));
        if (mode == RaidMode::kRaid6) {
          ASSERT_EQ(parity_member(g, row, kParityQ), (parity_member(g, row, kParityP) + 1) % n);
        } else {
          ASSERT_EQ(parity_member(g, row, kParityQ), -1);
        }
      }
      EXPECT_EQ(static_cast<int>(p_members.size()), n);
    }
  }
  // The rotation written down in docs/gpu.md, for a 4-member RAID6.
  const RaidGeometry g{RaidMode::kRaid6, 4, 100};
  // P steps down one member per row from 3 and wraps at row 4, and Q is always P+1 mod 4.
  const std::pair<int, int> pq[] = {{3, 0}, {2, 3}, {1, 2}, {0, 1}, {3, 0}};
  for (std::uint64_t row = 0; row < 5; ++row) {
    EXPECT_EQ(parity_member(g, row, kParityP), pq[row].first);
    EXPECT_EQ(parity_member(g, row, kParityQ), pq[row].second);
  }
  // Data begins on the member after Q. Row 0 has Q on 0, so blocks 0 and 1 go to members 1 and 2.
  // Row 1 has Q on 3, so block 2 goes to member 0.
  EXPECT_EQ(locate_block(g, 0).member, 1);
  EXPECT_EQ(locate_block(g, 1).member, 2);
  EXPECT_EQ(locate_block(g, 2).member, 0);
}

TEST(RaidLayoutTest, Raid10MirrorsPairMemberIWithMemberNMinusOneMinusI) {
  const RaidGeometry g{RaidMode::kRaid10, 6, 600};  // 100 rows, mirrors from member block 100
  for (std::uint64_t b = 0; b < layout_blocks(g); ++b) {
    const MemberBlock first = locate_block(g, b, 0);
    const MemberBlock second = locate_block(g, b, 1);
    // With 6 members, 0 pairs with 5, 1 with 4 and 2 with 3, and the mirror block lies 100 rows
    // further on.
    ASSERT_EQ(second.member, g.members - 1 - first.member);
    ASSERT_LT(first.block, 100u);
    ASSERT_EQ(second.block, 100u + first.block);
  }
}

TEST(RaidLayoutTest, RowWalksCoverARangeInRowOrder) {
  struct Case {
    RaidMode mode;
    int members;
    std::uint64_t begin, end;
    std::vector<RowSpan> spans;
  };
  // RAID5 on 5 members has rows of 4, so blocks 2 to 13 are places 2–3 of row 0, rows 1 and 2
  // whole, and place 0 of row 3: 2+4+4+1 = 11. In RAID1 each row holds one block. In RAID0 with
  // 3-wide rows, block 4 is row 1, place 1.
  const Case cases[] = {
      {RaidMode::kRaid5, 5, 2, 13, {{0, 2, 2, false}, {1, 0, 4, true}, {2, 0, 4, true}, {3, 0, 1, false}}},
      {RaidMode::kRaid6, 6, 4, 8, {{1, 0, 4, true}}},
      {RaidMode::kRaid1, 2, 7, 9, {{7, 0, 1, true}, {8, 0, 1, true}}},
      {RaidMode::kRaid0, 3, 4, 5, {{1, 1, 1, false}}},
  };
  for (const Case& c : cases) {
    const RaidGeometry g{c.mode, c.members, 1000};
    std::vector<RowSpan> spans;
    // Each call returns the part of [b, end) that lies in b's row. Advancing by its places lands
    // on the next row's start, so the spans tile the range.
    for (std::uint64_t b = c.begin; b < c.end;) {
      const RowSpan s = row_span_at(g, b, c.end);
      spans.push_back(s);
      b += static_cast<std::uint64_t>(s.places);
    }
    ASSERT_EQ(spans.size(), c.spans.size()) << static_cast<int>(c.mode);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].row, c.spans[i].row);
      EXPECT_EQ(spans[i].first_place, c.spans[i].first_place);
      EXPECT_EQ(spans[i].places, c.spans[i].places);
      EXPECT_EQ(spans[i].whole_row, c.spans[i].whole_row);
    }
  }
}

}  // namespace
}  // namespace vorna::engine
