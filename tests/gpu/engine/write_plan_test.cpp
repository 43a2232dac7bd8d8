#include "vornaserver/gpu/engine/write_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/gpu/engine/naive_gf.h"
#include "vornaserver/gpu/engine/parity.h"

namespace vorna::engine {
namespace {

using testing::Block;

constexpr std::size_t kBytes = 64;

int bits(std::uint32_t m) { return __builtin_popcount(m); }

// Carries out a plan on a row, touching only the blocks the plan reads and
// those not lost, and returns the row's parity blocks afterwards.
std::vector<Block> carry_out(const WritePlan& plan, const RowWriteState& s, const std::vector<Block>& old_row,
                             const std::vector<Block>& new_data) {
  const int d = s.data_blocks;
  const GfTables t = host_gf_tables();
  const WordRange r = whole_block(kBytes, 8);
  auto readable = [&](int i) { return (plan.reads >> i) & 1u; };
  std::vector<Block> row(d + 2, Block(kBytes, 0xCC));  // what the plan may see
  for (int i = 0; i < d + s.parity_blocks; ++i) {
    if (readable(i)) row[i] = old_row[i];
  }
  std::vector<std::uint8_t*> ptrs;
  for (auto& b : row) ptrs.push_back(b.data());
  auto written = [&](int k) { return (s.written >> k) & 1u; };
  switch (plan.method) {
    case WriteMethod::kReadModifyWrite:
      for (int k = 0; k < d; ++k) {
        if (!written(k)) continue;
        update_pq<std::uint64_t>(t, row[k].data(), new_data[k].data(), k, ptrs[d],
                                 s.parity_blocks == 2 ? ptrs[d + 1] : nullptr, r);
      }
      break;
    case WriteMethod::kRebuildFirst: {
      std::vector<int> lost;
      for (int i = 0; i < d + s.parity_blocks; ++i) {
        if ((s.lost >> i) & 1u) lost.push_back(i);
      }
      rebuild_raid6<std::uint64_t>(t, ptrs.data(), d, lost[0], lost.size() > 1 ? lost[1] : kNoBlock, r);
      [[fallthrough]];
    }
    case WriteMethod::kReconstructWrite:
    case WriteMethod::kFullRow:
      for (int k = 0; k < d; ++k) {
        if (written(k)) row[k] = new_data[k];
      }
      gen_pq<std::uint64_t>(ptrs.data(), d, ptrs[d], ptrs[d + 1], r);
      break;
    default:
      break;
  }
  return {row.begin() + d, row.begin() + d + s.parity_blocks};
}

// Every write and loss pattern of rows up to 6 data blocks: the plan reads
// only blocks that are there, as few as either method needs, and leaves the
// parity a fresh computation over the new data would give.
TEST(WritePlanTest, BruteForceOverEveryWriteAndLossPattern) {
  std::mt19937 rng(77);
  for (int parities = 1; parities <= 2; ++parities) {
    for (int d = 1; d <= 6; ++d) {
      const int width = d + parities;
      std::vector<Block> old_row(d + 2, Block(kBytes)), new_data(d, Block(kBytes));
      for (int k = 0; k < d; ++k) {
        for (auto& b : old_row[k]) b = static_cast<std::uint8_t>(rng());
        for (auto& b : new_data[k]) b = static_cast<std::uint8_t>(rng());
      }
      old_row[d] = testing::naive_p({old_row.begin(), old_row.begin() + d});
      old_row[d + 1] = testing::naive_q({old_row.begin(), old_row.begin() + d});

      for (std::uint32_t written = 1; written < (1u << d); ++written) {
        std::vector<Block> after(old_row.begin(), old_row.begin() + d);
        for (int k = 0; k < d; ++k) {
          if ((written >> k) & 1u) after[k] = new_data[k];
        }
        const Block want_p = testing::naive_p(after);
        const Block want_q = testing::naive_q(after);

        for (std::uint32_t lost = 0; lost < (1u << width); ++lost) {
          const RowWriteState s{d, parities, written, lost};
          const WritePlan plan = plan_row_write(s);
          const std::uint32_t data = (1u << d) - 1;
          if (bits(lost) > parities) {
            EXPECT_EQ(plan.method, WriteMethod::kUnrecoverable);
            continue;
          }
          ASSERT_EQ(plan.reads & lost, 0u) << d << " " << written << " " << lost;
          if (written == data) {
            EXPECT_EQ(plan.method, WriteMethod::kFullRow);
            EXPECT_EQ(plan.reads, 0u);
          }
          const std::uint32_t parity_left = ((1u << width) - 1) & ~data & ~lost;
          if (parity_left == 0 && written != data) {
            EXPECT_EQ(plan.method, WriteMethod::kDataOnly);
            EXPECT_EQ(plan.reads, 0u);
            continue;
          }
          // The fewest reads of the two methods that avoid the lost blocks.
          const std::uint32_t rmw = written | parity_left;
          const std::uint32_t rcw = data & ~written;
          int best = 99;
          if ((rmw & lost) == 0) best = bits(rmw);
          if ((rcw & lost) == 0 && bits(rcw) < best) best = bits(rcw);
          if (best == 99) {
            EXPECT_EQ(plan.method, WriteMethod::kRebuildFirst);
          } else if (written != data) {
            EXPECT_EQ(bits(plan.reads), best) << d << " " << written << " " << lost;
          }

          const std::vector<Block> parity = carry_out(plan, s, old_row, new_data);
          if (!((lost >> d) & 1u)) {
            ASSERT_EQ(parity[0], want_p) << d << " " << written << " " << lost;
          }
          if (parities == 2 && !((lost >> (d + 1)) & 1u)) {
            ASSERT_EQ(parity[1], want_q) << d << " " << written << " " << lost;
          }
        }
      }
    }
  }
}

TEST(WritePlanTest, TiesGoToReconstructWrite) {
  // 4 data + P, two blocks written: RMW reads 3, RCW reads 2; one written: RMW 2, RCW 3.
  EXPECT_EQ(plan_row_write({4, 1, 0b0011, 0}).method, WriteMethod::kReconstructWrite);
  EXPECT_EQ(plan_row_write({4, 1, 0b0001, 0}).method, WriteMethod::kReadModifyWrite);
  // 3 data + P + Q, one written: RMW 3, RCW 2; 5 data + P, two written: 3 against 3.
  EXPECT_EQ(plan_row_write({3, 2, 0b001, 0}).method, WriteMethod::kReconstructWrite);
  EXPECT_EQ(plan_row_write({5, 1, 0b00011, 0}).method, WriteMethod::kReconstructWrite);
  // The widest rows use every bit of the masks.
  const WritePlan wide = plan_row_write({30, 2, 1u, 0});
  EXPECT_EQ(wide.method, WriteMethod::kReadModifyWrite);
  EXPECT_EQ(wide.reads, 1u | (1u << 30) | (1u << 31));
}

}  // namespace
}  // namespace vorna::engine
