/*
 * Tests the engine's GF(2^8) arithmetic and RAID parity routines against the bit-by-bit references
 * of naive_gf.h. Table lookups, word-wide doubling and constant products, P and Q generation,
 * single and double rebuilds, in-place updates and bad-place location each run over random rows
 * and are compared with the schoolbook results. A Row keeps d data blocks, then P, then Q, with
 * one pointer per block in the same order. The routines read and write through those pointers over
 * a WordRange that selects which words of a 256-byte block they touch. The typed suite repeats
 * each parity test for 64-bit words and for the CPU vector word.
 */
#include "vornaserver/gpu/engine/parity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/gpu/engine/naive_gf.h"
#include "vornaserver/gpu/engine/gf256.h"

// The CPU vector word passes by value between inlined functions only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorna::engine {
namespace {

using testing::Block;
using testing::naive_mul;
using testing::naive_p;
using testing::naive_pow2;
using testing::naive_q;

// All 65536 products must match. Division and inversion are checked by multiplying back, with zero
// divisors and zero skipped. gf_exp2 runs to 599, past the group order 255, so exponents beyond
// one cycle must wrap.
TEST(Gf256Test, TablesMultiplyDivideAndInvertAsTheFieldDoes) {
  const GfTables t = host_gf_tables();
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const auto x = static_cast<std::uint8_t>(a);
      const auto y = static_cast<std::uint8_t>(b);
      ASSERT_EQ(gf_mul(t, x, y), naive_mul(x, y)) << a << " * " << b;
      if (b != 0) {
        ASSERT_EQ(naive_mul(gf_div(t, x, y), y), x) << a << " / " << b;
      }
    }
    if (a != 0) {
      const auto x = static_cast<std::uint8_t>(a);
      EXPECT_EQ(naive_mul(gf_inv(t, x), x), 1) << a;
    }
  }
  for (unsigned k = 0; k < 600; ++k) ASSERT_EQ(gf_exp2(t, k), naive_pow2(k)) << k;
}

TEST(Gf256Test, FilledTablesAreTheDeviceGlobalsSizes) {
  static_assert(sizeof(GfTableStorage::pow) == 2048);
  static_assert(sizeof(GfTableStorage::log) == 1024);
  // 2 generates the whole group: every non-zero byte has one logarithm.
  std::vector<int> seen(256, 0);
  for (int i = 0; i < kGfOrder; ++i) ++seen[kHostGfTables.pow[i]];
  EXPECT_EQ(seen[0], 0);
  for (int v = 1; v < 256; ++v) EXPECT_EQ(seen[v], 1) << v;
}

// Every byte lane of every word type doubles and multiplies alone.
template <class Word>
void expect_lanes_multiply() {
  constexpr std::size_t kLanes = sizeof(Word);
  // c runs over 0, 7, ..., 252. start steps by one word's lane count, so each word carries
  // consecutive byte values and each lane holds a different one.
  for (unsigned c = 0; c < 256; c += 7) {
    for (unsigned start = 0; start < 256; start += kLanes) {
      std::uint8_t bytes[kLanes];
      for (std::size_t i = 0; i < kLanes; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
      Word w;
      std::memcpy(&w, bytes, kLanes);
      Word doubled = gf_mul2(w);
      Word product = gf_mul_const(w, static_cast<std::uint8_t>(c));
      std::uint8_t out2[kLanes], outc[kLanes];
      std::memcpy(out2, &doubled, kLanes);
      std::memcpy(outc, &product, kLanes);
      for (std::size_t i = 0; i < kLanes; ++i) {
        ASSERT_EQ(out2[i], naive_mul(bytes[i], 2));
        ASSERT_EQ(outc[i], naive_mul(bytes[i], static_cast<std::uint8_t>(c)));
      }
    }
  }
}

TEST(Gf256Test, WordProductsMatchTheBytewiseProduct) {
  expect_lanes_multiply<std::uint32_t>();
  expect_lanes_multiply<std::uint64_t>();
  expect_lanes_multiply<GfVector>();
}

// ---- Rows of random data, checked for each word type the engine uses.

constexpr std::size_t kBlockBytes = 256;  // four CPU vectors, 32 u64 words

// Parity blocks start zeroed and data blocks random. Copying a Row copies the pointers too, and
// those still name the source's blocks.
struct Row {
  std::vector<Block> blocks;  // data by place, then P, then Q
  std::vector<std::uint8_t*> pointers;

  Row(int d, int parities, std::mt19937& rng) : blocks(d + parities, Block(kBlockBytes)) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (int k = 0; k < d; ++k) {
      for (auto& b : blocks[k]) b = static_cast<std::uint8_t>(byte(rng));
    }
    for (auto& b : blocks) pointers.push_back(b.data());
  }
  std::vector<Block> data(int d) const { return {blocks.begin(), blocks.begin() + d}; }
};

template <class Word>
class ParityTest : public ::testing::Test {};
using WordTypes = ::testing::Types<std::uint64_t, GfVector>;
TYPED_TEST_SUITE(ParityTest, WordTypes);

template <class Word>
WordRange range() {
  // Covers the whole block, one Word at a time.
  return whole_block(kBlockBytes, sizeof(Word));
}

TYPED_TEST(ParityTest, PAndQAreTheXorAndTheSchoolbookSum) {
  std::mt19937 rng(11);
  // One to thirty data blocks; with one, P and Q both equal the lone block.
  for (int d = 1; d <= 30; ++d) {
    Row row(d, 2, rng);
    gen_pq<TypeParam>(row.pointers.data(), d, row.pointers[d], row.pointers[d + 1], range<TypeParam>());
    ASSERT_EQ(row.blocks[d], naive_p(row.data(d))) << d;
    ASSERT_EQ(row.blocks[d + 1], naive_q(row.data(d))) << d;
  }
}

TYPED_TEST(ParityTest, Raid6RebuildsEveryOneAndTwoLostBlocks) {
  const GfTables t = host_gf_tables();
  std::mt19937 rng(6);
  for (int members = 3; members <= 32; ++members) {
    const int d = members - 2;
    Row row(d, 2, rng);
    gen_pq<TypeParam>(row.pointers.data(), d, row.pointers[d], row.pointers[d + 1], range<TypeParam>());
    const std::vector<Block> good = row.blocks;
    for (int a = 0; a < members; ++a) {
      // b == a tests a single loss (second is kNoBlock), and places d and d+1 are P and Q. Lost
      // blocks are filled with 0xA5 and 0x5A, so a rebuild that leaves them alone fails. The
      // assert also means each pass starts from the good row.
      for (int b = a; b < members; ++b) {
        const int second = b == a ? kNoBlock : b;
        row.blocks[a].assign(kBlockBytes, 0xA5);
        if (second != kNoBlock) row.blocks[b].assign(kBlockBytes, 0x5A);
        rebuild_raid6<TypeParam>(t, row.pointers.data(), d, a, second, range<TypeParam>());
        ASSERT_EQ(row.blocks, good) << "members " << members << " lost " << a << ", " << second;
      }
    }
  }
}

TYPED_TEST(ParityTest, Raid5RebuildsEveryLostBlock) {
  std::mt19937 rng(5);
  for (int members = 2; members <= 32; ++members) {
    const int d = members - 1;
    Row row(d, 1, rng);
    // P is the xor of the data. lost runs up to d, so P itself is rebuilt as well.
    xor_blocks<TypeParam>(row.pointers.data(), d, row.pointers[d], range<TypeParam>());
    const std::vector<Block> good = row.blocks;
    for (int lost = 0; lost < members; ++lost) {
      row.blocks[lost].assign(kBlockBytes, 0xEE);
      rebuild_from_p<TypeParam>(row.pointers.data(), d, lost, range<TypeParam>());
      ASSERT_EQ(row.blocks, good) << "members " << members << " lost " << lost;
    }
  }
}

TYPED_TEST(ParityTest, UpdatingOneBlockKeepsPAndQAsAFreshComputation) {
  const GfTables t = host_gf_tables();
  std::mt19937 rng(3);
  const int d = 9;
  Row row(d, 2, rng);
  gen_pq<TypeParam>(row.pointers.data(), d, row.pointers[d], row.pointers[d + 1], range<TypeParam>());
  // update_pq reads the old block, still in place, and the new one. After each of the nine
  // successive updates, P and Q must equal what a fresh computation gives, so drift can't build up
  // unseen.
  for (int k = 0; k < d; ++k) {
    Block fresh(kBlockBytes);
    for (auto& b : fresh) b = static_cast<std::uint8_t>(rng());
    update_pq<TypeParam>(t, row.pointers[k], fresh.data(), k, row.pointers[d], row.pointers[d + 1],
                         range<TypeParam>());
    row.blocks[k] = fresh;
    ASSERT_EQ(row.blocks[d], naive_p(row.data(d))) << k;
    ASSERT_EQ(row.blocks[d + 1], naive_q(row.data(d))) << k;
  }
}

// The syndromes of a row whose stored blocks `stored` (data, P, Q) were
// changed after P and Q were computed: stored P, Q against those of the
// stored data.
struct Syndromes {
  Block p, q;
};
// Xors the recomputed P and Q with the stored ones, so both are zero on a consistent row. If only
// data place k changed, by E, the P syndrome is E and the Q syndrome is 2^k·E. A changed P leaves
// the Q syndrome zero, and a changed Q leaves the P syndrome zero.
Syndromes syndromes_of(const std::vector<Block>& stored, int d) {
  const std::vector<Block> data(stored.begin(), stored.begin() + d);
  Syndromes s{naive_p(data), naive_q(data)};
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    s.p[i] ^= stored[static_cast<std::size_t>(d)][i];
    s.q[i] ^= stored[static_cast<std::size_t>(d) + 1][i];
  }
  return s;
}

// Every single changed block of a RAID-6 row is found by its syndromes,
// whichever bytes changed and by what; a consistent row is told apart; two
// changed blocks (at bytes of their own) are never taken for one.
TEST(LocateBadPlaceTest, FindsEveryOneChangedBlockAndNoneWhenTwoChanged) {
  const GfTables t = host_gf_tables();
  std::mt19937 rng(19);
  // Xors each byte with a value from 1 to 255, so every touched byte really changes.
  auto change = [&rng](Block& block, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) block[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  };
  for (int members = 4; members <= 32; ++members) {
    const int d = members - 2;
    Row row(d, 2, rng);
    row.blocks[d] = naive_p(row.data(d));
    row.blocks[d + 1] = naive_q(row.data(d));
    const Syndromes clean = syndromes_of(row.blocks, d);
    // Zero syndromes must give kRowConsistent, not a place.
    ASSERT_EQ(kRowConsistent, locate_bad_place(t, clean.p.data(), clean.q.data(), kBlockBytes, d));
    for (int a = 0; a < members; ++a) {
      std::vector<Block> bad = row.blocks;
      const std::size_t count = 1 + rng() % 32;
      // from is at least 8 and at most 255 - count, so the change stays in bytes 8 to 255. With
      // count 32, from runs from 8 to 223.
      change(bad[a], 8 + rng() % (kBlockBytes - 8 - count), count);
      const Syndromes one = syndromes_of(bad, d);
      ASSERT_EQ(a, locate_bad_place(t, one.p.data(), one.q.data(), kBlockBytes, d))
          << "members " << members << " place " << a;
      for (int b = a + 1; b < members; ++b) {
        std::vector<Block> two = bad;
        // Bytes the first change left alone, so neither masks the other.
        change(two[b], 0, 8);
        const Syndromes s = syndromes_of(two, d);
        ASSERT_EQ(kNoBlock, locate_bad_place(t, s.p.data(), s.q.data(), kBlockBytes, d))
            << "members " << members << " places " << a << ", " << b;
      }
    }
  }
}

// A ratio of the syndromes past the row's data places points at no block.
TEST(LocateBadPlaceTest, ARatioPastTheDataPlacesLocatesNothing) {
  const GfTables t = host_gf_tables();
  Block sp(kBlockBytes, 0), sq(kBlockBytes, 0);
  // Syndromes set only at byte 7, with Q equal to 2^4 times P, point at place 4. That is a data
  // place when d is 5, and past the last data place (3) when d is 4.
  sp[7] = 0x21;
  sq[7] = gf_mul(t, gf_exp2(t, 4), 0x21);
  EXPECT_EQ(4, locate_bad_place(t, sp.data(), sq.data(), kBlockBytes, 5));
  EXPECT_EQ(kNoBlock, locate_bad_place(t, sp.data(), sq.data(), kBlockBytes, 4));
}

TEST(ParityLanesTest, LanesSplittingABlockComputeWhatOnePassDoes) {
  // The GPU's warp splits a block word by word over 32 lanes.
  std::mt19937 rng(32);
  const int d = 6;
  Row whole(d, 2, rng);
  Row lanes = whole;
  // lanes was copied from whole, so its pointers still name whole's blocks; repointing them keeps
  // the two runs apart.
  for (std::size_t i = 0; i < lanes.blocks.size(); ++i) lanes.pointers[i] = lanes.blocks[i].data();
  gen_pq<std::uint64_t>(whole.pointers.data(), d, whole.pointers[d], whole.pointers[d + 1],
                        whole_block(kBlockBytes, 8));
  // One call per lane, each taking words lane, lane + 32, and so on. With 32 u64 words per block,
  // that is one word per lane.
  for (std::size_t lane = 0; lane < 32; ++lane) {
    gen_pq<std::uint64_t>(lanes.pointers.data(), d, lanes.pointers[d], lanes.pointers[d + 1],
                          WordRange{lane, kBlockBytes / 8, 32});
  }
  EXPECT_EQ(lanes.blocks, whole.blocks);
}

TEST(ParityLanesTest, CopyBlockMakesTheMirror) {
  Block from(kBlockBytes), to(kBlockBytes, 0);
  // i * 7 wraps past 255, so the block holds bytes that differ from place to place.
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<std::uint8_t>(i * 7);
  copy_block<std::uint64_t>(from.data(), to.data(), whole_block(kBlockBytes, 8));
  EXPECT_EQ(to, from);
}

}  // namespace
}  // namespace vorna::engine
