#include "vornaserver/gpu/engine/parity_cpu.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/gpu/engine/naive_gf.h"

namespace vorna::engine {
namespace {

using testing::Block;

// The CPU entry points, whichever vector width the machine picks for them.
TEST(ParityCpuTest, EntryPointsGenerateAndRebuildFourKibRows) {
  constexpr std::size_t kBytes = 4096;
  std::mt19937 rng(4096);
  for (int d : {2, 8, 16, 30}) {
    std::vector<Block> row(d + 2, Block(kBytes));
    std::vector<std::uint8_t*> ptrs;
    for (int k = 0; k < d; ++k) {
      for (auto& b : row[k]) b = static_cast<std::uint8_t>(rng());
    }
    for (auto& b : row) ptrs.push_back(b.data());
    cpu_gen_pq(ptrs.data(), d, ptrs[d], ptrs[d + 1], kBytes);
    const std::vector<Block> data(row.begin(), row.begin() + d);
    ASSERT_EQ(row[d], testing::naive_p(data));
    ASSERT_EQ(row[d + 1], testing::naive_q(data));

    const std::vector<Block> good = row;
    row[0].assign(kBytes, 0);
    row[d - 1].assign(kBytes, 0);
    cpu_rebuild_raid6(ptrs.data(), d, d - 1, 0, kBytes);
    ASSERT_EQ(row, good) << d;

    row[1].assign(kBytes, 0);
    cpu_rebuild_raid5(ptrs.data(), d, 1, kBytes);
    ASSERT_EQ(row, good) << d;

    Block fresh(kBytes, 0x3C);
    cpu_update_pq(ptrs[0], fresh.data(), 0, ptrs[d], ptrs[d + 1], kBytes);
    row[0] = fresh;
    Block p(kBytes);
    cpu_xor_blocks(ptrs.data(), d, p.data(), kBytes);
    EXPECT_EQ(row[d], p);
    EXPECT_EQ(row[d + 1], testing::naive_q({row.begin(), row.begin() + d}));
  }
}

// Every pair of lost blocks of a row (two data blocks anywhere, a data block
// with P or Q, P and Q) comes back; two data blocks take a path of their own.
TEST(ParityCpuTest, RebuildRaid6BringsBackEveryPairOfLostBlocks) {
  constexpr std::size_t kBytes = 4096;
  constexpr int d = 8;
  std::mt19937 rng(86);
  std::vector<Block> row(d + 2, Block(kBytes));
  std::vector<std::uint8_t*> ptrs;
  for (int k = 0; k < d; ++k) {
    for (auto& b : row[k]) b = static_cast<std::uint8_t>(rng());
  }
  for (auto& b : row) ptrs.push_back(b.data());
  cpu_gen_pq(ptrs.data(), d, ptrs[d], ptrs[d + 1], kBytes);
  const std::vector<Block> good = row;
  for (int a = 0; a < d + 2; ++a) {
    for (int b = a + 1; b < d + 2; ++b) {
      row[a].assign(kBytes, 0x5A);
      row[b].assign(kBytes, 0xA5);
      cpu_rebuild_raid6(ptrs.data(), d, b, a, kBytes);
      ASSERT_EQ(row, good) << "lost " << a << " and " << b;
    }
  }
}

}  // namespace
}  // namespace vorna::engine
