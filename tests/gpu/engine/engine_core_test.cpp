#include "vornaserver/gpu/engine/engine_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/gpu/engine/engine_rig.h"
#include "tests/gpu/engine/naive_gf.h"
#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/nvme_status.h"

namespace vorna::engine {
namespace {

using testing::DriveFault;
using testing::EngineRig;
using testing::RigOptions;

constexpr std::size_t kCoreBlock = 4096;

std::string level_name(RaidMode mode) {
  switch (mode) {
    case RaidMode::kRaid0: return "RAID0";
    case RaidMode::kRaid1: return "RAID1";
    case RaidMode::kRaid10: return "RAID10";
    case RaidMode::kRaid5: return "RAID5";
    case RaidMode::kRaid6: return "RAID6";
  }
  return "?";
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t first, std::uint64_t blocks) {
  return std::vector<std::uint8_t>(v.begin() + static_cast<long>(first * kCoreBlock),
                                   v.begin() + static_cast<long>((first + blocks) * kCoreBlock));
}

// Every block of the group, as the members hold it, equals `expected`; the
// copies agree and every parity row is the parity of its data.
void expect_members_hold(EngineRig& rig, const std::vector<std::uint8_t>& expected) {
  const RaidGeometry g = rig.geometry();
  const std::uint64_t blocks = layout_blocks(g);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (int c = 0; c < copy_count(g); ++c) {
      const MemberBlock mb = locate_block(g, b, c);
      ASSERT_EQ(0, std::memcmp(rig.drive(mb.member).block(mb.block), expected.data() + b * kCoreBlock, kCoreBlock))
          << "block " << b << " copy " << c;
    }
  }
  if (parity_count(g.mode) == 0) return;
  const int d = row_width(g);
  for (std::uint64_t row = 0; row < layout_rows(g); ++row) {
    std::vector<testing::Block> data;
    for (int k = 0; k < d; ++k) {
      const std::uint8_t* p = rig.drive(data_member(g, row, k)).block(row);
      data.emplace_back(p, p + kCoreBlock);
    }
    const std::uint8_t* p = rig.drive(parity_member(g, row, kParityP)).block(row);
    ASSERT_EQ(testing::Block(p, p + kCoreBlock), testing::naive_p(data)) << "P of row " << row;
    if (g.mode == RaidMode::kRaid6) {
      const std::uint8_t* q = rig.drive(parity_member(g, row, kParityQ)).block(row);
      ASSERT_EQ(testing::Block(q, q + kCoreBlock), testing::naive_q(data)) << "Q of row " << row;
    }
  }
}

struct Level {
  RaidMode mode;
  int members;
  std::uint32_t lba_shift;
};

const Level kLevels[] = {
    {RaidMode::kRaid0, 3, 12}, {RaidMode::kRaid1, 2, 9},  {RaidMode::kRaid10, 4, 12},
    {RaidMode::kRaid5, 4, 9},  {RaidMode::kRaid6, 6, 12}, {RaidMode::kRaid5, 3, 12},
};

// Writes of every shape (one block, part of a row, across rows, whole rows,
// through a PRP list and a chained one) land where the layout puts them,
// read back as written, and leave mirrors and parity consistent.
TEST(EngineCoreTest, DataReadsBackAsWrittenOnEveryLevel) {
  for (const Level& level : kLevels) {
    SCOPED_TRACE(level_name(level.mode) + " x" + std::to_string(level.members));
    EngineRig rig(RigOptions{level.mode, level.members, 700, 1, level.lba_shift});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    ASSERT_TRUE(worker.ready());
    const std::uint64_t capacity = layout_blocks(rig.geometry());
    std::vector<std::uint8_t> image(capacity * kCoreBlock, 0);
    struct Write {
      std::uint64_t start;
      std::uint64_t blocks;
    };
    const Write writes[] = {{0, std::min<std::uint64_t>(capacity, 1000)}, {5, 1}, {7, 2}, {9, 3}, {1, 13}, {capacity - 1, 1},
                            {capacity - 600, 600}, {2, 1}};
    unsigned seed = 1;
    for (const Write& w : writes) {
      const auto data = testing::pattern(w.blocks, seed++);
      ASSERT_EQ(rig.write(worker, 1, w.start, data), kNvmeSuccess) << w.start << "+" << w.blocks;
      std::memcpy(image.data() + w.start * kCoreBlock, data.data(), data.size());
    }
    expect_members_hold(rig, image);
    for (const Write& w : writes) {
      std::vector<std::uint8_t> back;
      ASSERT_EQ(rig.read(worker, 1, w.start, static_cast<std::uint32_t>(w.blocks), &back), kNvmeSuccess);
      ASSERT_EQ(back, slice(image, w.start, w.blocks)) << w.start << "+" << w.blocks;
    }
    EXPECT_EQ(rig.failed_mask(), 0u);
  }
}

// How a command splits into member commands: a whole row needs no reads, a
// partial row reads the cheaper of its old data plus parity or the rest of
// the row, mirrors write every copy and read one.
TEST(EngineCoreTest, CommandsSplitIntoTheMemberCommandsTheirRowsNeed) {
  struct Case {
    RaidMode mode;
    int members;
    bool write;
    std::uint64_t start;
    std::uint64_t blocks;
    std::uint32_t reads;
    std::uint32_t writes;
  };
  const Case cases[] = {
      {RaidMode::kRaid5, 4, true, 3, 3, 0, 4},    // one whole row: data and P
      {RaidMode::kRaid5, 4, true, 3, 1, 2, 2},    // reconstruct: the two other data blocks
      {RaidMode::kRaid5, 6, true, 5, 1, 2, 2},    // read-modify-write: old data and P
      {RaidMode::kRaid6, 6, true, 4, 4, 0, 6},    // whole row: data, P and Q
      {RaidMode::kRaid6, 8, true, 6, 1, 3, 3},    // read-modify-write: old data, P and Q
      {RaidMode::kRaid5, 4, true, 2, 2, 4, 4},    // one block in each of two rows
      {RaidMode::kRaid0, 4, true, 1, 6, 0, 6},
      {RaidMode::kRaid1, 3, true, 0, 2, 0, 6},
      {RaidMode::kRaid10, 4, true, 3, 2, 0, 4},
      {RaidMode::kRaid1, 3, false, 0, 3, 3, 0},
      {RaidMode::kRaid5, 4, false, 1, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.mode) + " x" + std::to_string(c.members) + " at " + std::to_string(c.start) +
                 "+" + std::to_string(c.blocks));
    EngineRig rig(RigOptions{c.mode, c.members, 16, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    std::vector<std::uint8_t> back;
    const std::uint16_t status = c.write ? rig.write(worker, 1, c.start, testing::pattern(c.blocks, 3))
                                         : rig.read(worker, 1, c.start, static_cast<std::uint32_t>(c.blocks), &back);
    ASSERT_EQ(status, kNvmeSuccess);
    EXPECT_EQ(rig.member_reads(), c.reads);
    EXPECT_EQ(rig.member_writes(), c.writes);
  }
}

// Whole rows go as runs: a write over rows r0..r1 is one command per
// member (data and parity alike, its pages through a PRP list), a read one
// command per member and stretch of wanted blocks between parity blocks;
// every block still lands where the layout puts it.
TEST(EngineCoreTest, WholeRowsGoAsOneMemberCommandPerMemberRun) {
  struct Case {
    RaidMode mode;
    int members;
    std::uint64_t first_row;
    std::uint64_t rows;
  };
  // Each a 128 KiB command: one pass of runs.
  const Case cases[] = {{RaidMode::kRaid5, 5, 1, 8}, {RaidMode::kRaid6, 10, 1, 4}, {RaidMode::kRaid6, 6, 3, 8},
                        {RaidMode::kRaid0, 4, 2, 8}, {RaidMode::kRaid10, 4, 0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.mode) + " x" + std::to_string(c.members));
    EngineRig rig(RigOptions{c.mode, c.members, 64, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const RaidGeometry g = rig.geometry();
    const auto d = static_cast<std::uint64_t>(row_width(g));
    const std::uint64_t start = c.first_row * d;
    const std::uint64_t blocks = c.rows * d;
    std::vector<std::uint8_t> image(layout_blocks(g) * kBlock, 0);
    const auto data = testing::pattern(blocks, 77);
    ASSERT_EQ(rig.write(worker, 1, start, data), kNvmeSuccess);
    std::memcpy(image.data() + start * kBlock, data.data(), data.size());
    expect_members_hold(rig, image);
    std::uint32_t expected_reads = 0;
    for (int m = 0; m < c.members; ++m) {
      SCOPED_TRACE("member " + std::to_string(m));
      EXPECT_EQ(rig.drive(m).write_commands.load(), g.mode == RaidMode::kRaid10 ? 2u : 1u);
      EXPECT_EQ(rig.drive(m).reads.load(), 0u);
      // Read runs of this member: its data blocks of the rows, split where it holds parity.
      bool in_run = false;
      for (std::uint64_t r = c.first_row; r < c.first_row + c.rows; ++r) {
        const bool data_here = group_block_at(g, m, r) != kNotGroupData;
        if (data_here && !in_run) ++expected_reads;
        in_run = data_here;
      }
    }
    std::vector<std::uint8_t> back;
    ASSERT_EQ(rig.read(worker, 1, start, static_cast<std::uint32_t>(blocks), &back), kNvmeSuccess);
    EXPECT_EQ(back, data);
    std::uint32_t read_commands = 0;
    for (int m = 0; m < c.members; ++m) read_commands += rig.drive(m).read_commands;
    // RAID10 reads the first copy of each block: one run on every member.
    EXPECT_EQ(read_commands, g.mode == RaidMode::kRaid10 ? static_cast<std::uint32_t>(c.members) : expected_reads);
    EXPECT_EQ(rig.failed_mask(), 0u);
  }
}

// Writers racing over overlapping runs of rows of a parity group (each
// holding the locks of all its rows) neither deadlock nor leave a row
// whose parity does not match its data.
TEST(EngineCoreTest, RacingRunWritersKeepEveryRowConsistent) {
  for (RaidMode mode : {RaidMode::kRaid5, RaidMode::kRaid6}) {
    SCOPED_TRACE(level_name(mode));
    constexpr int kWriters = 4;
    EngineRig rig(RigOptions{mode, 6, 48, kWriters, 12});
    const RaidGeometry g = rig.geometry();
    const auto d = static_cast<std::uint64_t>(row_width(g));
    const std::uint64_t rows = layout_rows(g);
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), w);
        std::mt19937 rng(static_cast<unsigned>(w + 5));
        for (int round = 0; round < 40; ++round) {
          // Whole rows, partial rows at either end, or a single block.
          const std::uint64_t first = rng() % (rows * d);
          const std::uint64_t most = rows * d - first;
          const std::uint64_t blocks = 1 + rng() % std::min<std::uint64_t>(most, 3 * d + 2);
          const auto data = testing::pattern(blocks, static_cast<unsigned>(w * 1000 + round));
          if (rig.write(worker, w + 1, first, data) != kNvmeSuccess) ++failures[w];
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    EXPECT_EQ(rig.failed_mask(), 0u);
    std::vector<std::uint8_t> image;
    EngineWorker<CpuEnv> reader(CpuEnv{}, rig.shared(), 0);
    ASSERT_EQ(rig.read(reader, 1, 0, static_cast<std::uint32_t>(rows * d), &image), kNvmeSuccess);
    expect_members_hold(rig, image);
  }
}

// A write that must reach stable media before it completes takes every
// member write it causes there, parity included; other writes do not.
TEST(EngineCoreTest, ForceUnitAccessReachesEveryMemberWrite) {
  for (RaidMode mode : {RaidMode::kRaid1, RaidMode::kRaid6}) {
    SCOPED_TRACE(level_name(mode));
    EngineRig rig(RigOptions{mode, 5 - (mode == RaidMode::kRaid1 ? 2 : 0), 8, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    std::memcpy(rig.data_page(1, 0), testing::pattern(1, 4).data(), kCoreBlock);
    NvmeSubmission write = rig.rw_command(kNvmeOpWrite, 1, 1, 1);
    ASSERT_EQ(rig.run(worker, 1, write), kNvmeSuccess);
    write.cdw12 |= kNvmeForceUnitAccess;
    const std::uint32_t plain_writes = rig.member_writes();
    ASSERT_EQ(rig.run(worker, 1, write), kNvmeSuccess);
    std::uint32_t fua = 0;
    for (int m = 0; m < rig.geometry().members; ++m) fua += rig.drive(m).fua_writes;
    EXPECT_EQ(fua, rig.member_writes() - plain_writes);
    EXPECT_GT(fua, 1u);
  }
}

// With members gone (known failed, or failing at the read), every level
// with redundancy left reads back what was written, and writes made while
// degraded keep the survivors consistent.
TEST(EngineCoreTest, DegradedGroupsReadAndWriteThroughTheirRedundancy) {
  struct Case {
    RaidMode mode;
    int members;
    std::vector<int> gone;
    bool fail_at_io;  // the member errors instead of being known failed
  };
  const Case cases[] = {
      {RaidMode::kRaid1, 2, {0}, false},       {RaidMode::kRaid1, 3, {2, 0}, true},
      {RaidMode::kRaid10, 4, {0, 2}, false},   {RaidMode::kRaid10, 6, {5}, true},
      {RaidMode::kRaid5, 4, {1}, false},       {RaidMode::kRaid5, 5, {4}, true},
      {RaidMode::kRaid6, 6, {0, 3}, false},    {RaidMode::kRaid6, 5, {2, 4}, true},
      {RaidMode::kRaid6, 6, {5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.mode) + " x" + std::to_string(c.members) + (c.fail_at_io ? " failing" : " failed"));
    EngineRig rig(RigOptions{c.mode, c.members, 40, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::uint64_t capacity = layout_blocks(rig.geometry());
    auto image = testing::pattern(capacity, 11);
    ASSERT_EQ(rig.write(worker, 1, 0, image), kNvmeSuccess);
    for (int m : c.gone) {
      if (c.fail_at_io) {
        rig.drive(m).fault = DriveFault::kError;
      } else {
        rig.page().pd_state[rig.instance_of(m)] = kPdFailed;
      }
    }
    std::vector<std::uint8_t> back;
    ASSERT_EQ(rig.read(worker, 1, 0, static_cast<std::uint32_t>(capacity), &back), kNvmeSuccess);
    ASSERT_EQ(back, image);

    // Partial and whole-row writes while degraded, then read back.
    const struct {
      std::uint64_t start, blocks;
    } writes[] = {{1, 1}, {2, 5}, {0, capacity / 2}, {capacity - 3, 2}};
    unsigned seed = 20;
    for (const auto& w : writes) {
      const auto data = testing::pattern(w.blocks, seed++);
      ASSERT_EQ(rig.write(worker, 1, w.start, data), kNvmeSuccess);
      std::memcpy(image.data() + w.start * kCoreBlock, data.data(), data.size());
    }
    ASSERT_EQ(rig.read(worker, 1, 0, static_cast<std::uint32_t>(capacity), &back), kNvmeSuccess);
    ASSERT_EQ(back, image);
    if (c.fail_at_io) {
      for (int m : c.gone) EXPECT_EQ(rig.page().pd_state[rig.instance_of(m)], kPdFailed) << m;
    }
  }
}

// Reads of a parity group with members down go as runs: one read command
// per readable member and stretch of rows, the lost places rebuilt from what
// the run read. Over lost data, P and Q places (the parity rotates, so each
// lost member holds all of them in some rows) and spans inside a row, of
// whole rows, across rows, at and past the run limit, and wide rows whose
// rebuilds outgrow the scratch, every read returns what was written. A
// member failing at the read beyond what parity covers leaves the rows to
// the row way: the data still reads back, or the read fails.
TEST(EngineCoreTest, DegradedReadsGoAsRunsAndReturnTheWrittenData) {
  struct Case {
    RaidMode mode;
    int members;
    std::vector<int> lost;
    int failing;  // a member erroring at the read, or -1
    std::uint16_t status;
  };
  const Case cases[] = {
      {RaidMode::kRaid5, 3, {0}, -1, kNvmeSuccess},   {RaidMode::kRaid5, 5, {2}, -1, kNvmeSuccess},
      {RaidMode::kRaid5, 5, {4}, -1, kNvmeSuccess},   {RaidMode::kRaid6, 6, {1}, -1, kNvmeSuccess},
      {RaidMode::kRaid6, 6, {0, 1}, -1, kNvmeSuccess}, {RaidMode::kRaid6, 6, {2, 5}, -1, kNvmeSuccess},
      {RaidMode::kRaid6, 10, {3, 4}, -1, kNvmeSuccess}, {RaidMode::kRaid6, 16, {3, 14}, -1, kNvmeSuccess},
      {RaidMode::kRaid6, 16, {7}, -1, kNvmeSuccess},  {RaidMode::kRaid6, 6, {0}, 3, kNvmeSuccess},
      {RaidMode::kRaid5, 4, {1}, 2, kNvmeUnrecoveredReadError},
  };
  for (const Case& c : cases) {
    std::string lost;
    for (int m : c.lost) lost += " " + std::to_string(m);
    SCOPED_TRACE(level_name(c.mode) + " x" + std::to_string(c.members) + " lost" + lost + " failing " +
                 std::to_string(c.failing));
    EngineRig rig(RigOptions{c.mode, c.members, 40, 1, 12});
    EngineShared shared = rig.shared();
    shared.member_timeout_ns = 2'000'000'000;
    EngineWorker<CpuEnv> worker(CpuEnv{}, shared, 0);
    const RaidGeometry g = rig.geometry();
    const auto d = static_cast<std::uint64_t>(row_width(g));
    const std::uint64_t capacity = layout_blocks(g);
    const auto image = testing::pattern(capacity, 17);
    for (std::uint64_t b = 0; b < capacity; b += 256) {
      const std::uint64_t n = std::min<std::uint64_t>(256, capacity - b);
      ASSERT_EQ(rig.write(worker, 1, b, slice(image, b, n)), kNvmeSuccess);
    }
    for (int m : c.lost) rig.page().pd_state[rig.instance_of(m)] = kPdFailed;
    if (c.failing >= 0) rig.drive(c.failing).fault = DriveFault::kError;

    struct Span {
      std::uint64_t start, blocks;
      bool whole_rows;
    };
    const Span spans[] = {
        {1, std::min<std::uint64_t>(2, d - 1), false},  // inside a row
        {d, 2 * d, true},                                // whole rows
        {d - 1, d + 2, false},                           // across rows, partial at both ends
        {d - 1, 2 * d + 2, false},  // x16 losing 3 and 14: more rebuilds than the scratch holds
        {2 * d, kRunBlocks / d * d, true},               // whole rows up to the run limit
        {3, kRunBlocks, false},                          // the run limit, partial rows
        {d + 1, std::min<std::uint64_t>(3 * kRunBlocks + 5, capacity - d - 1), false},  // several passes
        {0, capacity, false},
    };
    for (const Span& s : spans) {
      SCOPED_TRACE(std::to_string(s.start) + "+" + std::to_string(s.blocks));
      ASSERT_LE(s.start + s.blocks, capacity);
      std::vector<std::uint32_t> before(static_cast<std::size_t>(c.members));
      for (int m = 0; m < c.members; ++m) before[static_cast<std::size_t>(m)] = rig.drive(m).read_commands;
      std::vector<std::uint8_t> back;
      const std::uint16_t status = rig.read(worker, 1, s.start, static_cast<std::uint32_t>(s.blocks), &back);
      if (c.status != kNvmeSuccess) {
        EXPECT_EQ(status, c.status);
        continue;
      }
      ASSERT_EQ(status, kNvmeSuccess);
      ASSERT_EQ(back, slice(image, s.start, s.blocks));
      if (c.failing >= 0 || !s.whole_rows || s.blocks > kRunBlocks) continue;
      // One read per member and stretch of rows in which it is read: rows
      // it holds data of, and every row that lost a data place.
      for (int m = 0; m < c.members; ++m) {
        SCOPED_TRACE("member " + std::to_string(m));
        const bool gone = std::find(c.lost.begin(), c.lost.end(), m) != c.lost.end();
        std::uint32_t stretches = 0;
        bool in = false;
        for (std::uint64_t r = s.start / d; r < (s.start + s.blocks) / d; ++r) {
          bool rebuilt = false;
          for (int l : c.lost) rebuilt = rebuilt || row_place_of_member(g, r, l) < static_cast<int>(d);
          const bool read = !gone && (rebuilt || row_place_of_member(g, r, m) < static_cast<int>(d));
          if (read && !in) ++stretches;
          in = read;
        }
        EXPECT_EQ(rig.drive(m).read_commands - before[static_cast<std::size_t>(m)], stretches);
      }
    }
    if (c.failing >= 0 && c.status == kNvmeSuccess) {
      EXPECT_EQ(rig.page().pd_state[rig.instance_of(c.failing)], kPdFailed);
    }
  }
}

// A member being rebuilt holds stale blocks: every write reaches it, no read
// is served from it, and the data still reads back through the others.
TEST(EngineCoreTest, AMemberBeingRebuiltIsWrittenButNeverRead) {
  // Wide enough parity rows that one-block writes would read-modify-write.
  const Level levels[] = {{RaidMode::kRaid1, 3, 12}, {RaidMode::kRaid10, 4, 12},
                          {RaidMode::kRaid5, 6, 12}, {RaidMode::kRaid6, 8, 12}};
  for (const Level& level : levels) {
    const RaidMode mode = level.mode;
    SCOPED_TRACE(level_name(mode));
    EngineRig rig(RigOptions{mode, level.members, 16, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    rig.set_member_state(2, static_cast<std::uint8_t>(kPdRebuild));
    const std::uint64_t capacity = layout_blocks(rig.geometry());
    auto image = testing::pattern(capacity, 31);
    ASSERT_EQ(rig.write(worker, 1, 0, image), kNvmeSuccess);
    // Single blocks too: partial rows must neither read the stale member
    // nor leave its parity behind.
    for (std::uint64_t b = 0; b < capacity; b += 3) {
      const auto data = testing::pattern(1, static_cast<unsigned>(100 + b));
      ASSERT_EQ(rig.write(worker, 1, b, data), kNvmeSuccess);
      std::memcpy(image.data() + b * kCoreBlock, data.data(), kCoreBlock);
    }
    std::vector<std::uint8_t> back;
    ASSERT_EQ(rig.read(worker, 1, 0, static_cast<std::uint32_t>(capacity), &back), kNvmeSuccess);
    EXPECT_EQ(back, image);
    expect_members_hold(rig, image);
    EXPECT_EQ(rig.drive(2).reads.load(), 0u);
    EXPECT_GT(rig.drive(2).writes.load(), 0u);
  }
}

// A member that errors is reported failed (3), one that never answers
// missing (6), with its error count; the command fails only where the level
// has no redundancy left.
TEST(EngineCoreTest, FailingMembersAreReportedAndMappedToNvmeStatus) {
  struct Case {
    RaidMode mode;
    int members;
    std::vector<int> faulty;
    DriveFault fault;
    bool write;
    std::uint16_t status;
    std::int32_t reported;
  };
  const Case cases[] = {
      {RaidMode::kRaid0, 2, {1}, DriveFault::kError, false, kNvmeUnrecoveredReadError, kPdFailed},
      {RaidMode::kRaid0, 2, {0}, DriveFault::kError, true, kNvmeWriteFault, kPdFailed},
      {RaidMode::kRaid0, 2, {1}, DriveFault::kSilent, false, kNvmeUnrecoveredReadError, kPdMissing},
      {RaidMode::kRaid1, 2, {0, 1}, DriveFault::kError, true, kNvmeWriteFault, kPdFailed},
      {RaidMode::kRaid5, 3, {2}, DriveFault::kSilent, true, kNvmeSuccess, kPdMissing},
      {RaidMode::kRaid5, 3, {0, 1}, DriveFault::kError, false, kNvmeUnrecoveredReadError, kPdFailed},
      {RaidMode::kRaid6, 4, {0, 3}, DriveFault::kError, true, kNvmeSuccess, kPdFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(level_name(c.mode) + (c.write ? " write" : " read") +
                 (c.fault == DriveFault::kSilent ? " silent" : " error"));
    EngineRig rig(RigOptions{c.mode, c.members, 8, 1, 12});
    EngineShared shared = rig.shared();
    shared.member_timeout_ns = 50'000'000;
    EngineWorker<CpuEnv> worker(CpuEnv{}, shared, 0);
    for (int m : c.faulty) rig.drive(m).fault = c.fault;
    const std::uint64_t blocks = layout_blocks(rig.geometry());
    std::vector<std::uint8_t> back;
    const std::uint16_t status = c.write ? rig.write(worker, 1, 0, testing::pattern(blocks, 5))
                                         : rig.read(worker, 1, 0, static_cast<std::uint32_t>(blocks), &back);
    EXPECT_EQ(status, c.status);
    std::uint32_t expected_mask = 0;
    for (int m : c.faulty) {
      const int instance = rig.instance_of(m);
      EXPECT_EQ(rig.page().pd_state[instance], c.reported) << m;
      EXPECT_GE(rig.page().dma_error_count[instance], 1) << m;
      expected_mask |= 1u << instance;
    }
    EXPECT_EQ(rig.failed_mask(), expected_mask);

    // A drive rewriting its state as online does not erase the report.
    for (int m : c.faulty) rig.page().pd_state[rig.instance_of(m)] = kPdOnline;
    NvmeSubmission flush{};
    flush.opcode = kNvmeOpFlush;
    rig.run(worker, 1, flush);
    for (int m : c.faulty) EXPECT_NE(rig.page().pd_state[rig.instance_of(m)], kPdOnline) << m;
  }
}

// Completions carry the command id, the queue id, the submission head and
// the phase of their pass; the phase flips at every wrap of the queue.
TEST(EngineCoreTest, CompletionsCarryThePhaseOfTheirPassAcrossWraps) {
  EngineRig rig(RigOptions{RaidMode::kRaid0, 1, 8, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  auto* cq = reinterpret_cast<NvmeCompletion*>(
      reinterpret_cast<std::uint8_t*>(rig.qps()[dg_queue_pair_number(EngineRig::kDg, 1)].cq_device));
  const std::uint32_t total = 2 * kDgQueueDepth + 5;
  for (std::uint32_t i = 0; i < total; ++i) {
    NvmeSubmission flush{};
    flush.opcode = kNvmeOpFlush;
    flush.command_id = static_cast<std::uint16_t>(i * 7);
    rig.post(1, flush);
    ASSERT_TRUE(worker.serve_one(EngineRig::kDg, 1));
    const NvmeCompletion& e = cq[i % kDgQueueDepth];
    const std::uint16_t phase = (i / kDgQueueDepth) % 2 == 0 ? 1 : 0;
    ASSERT_EQ(e.status, phase) << i;
    ASSERT_EQ(e.command_id, static_cast<std::uint16_t>(i * 7));
    ASSERT_EQ(e.sq_id, 1);
    ASSERT_EQ(e.sq_head, (i + 1) % kDgQueueDepth);
    ASSERT_EQ(rig.take_completion(1).command_id, static_cast<std::uint16_t>(i * 7));
  }
  EXPECT_EQ(rig.drive(0).flushes.load(), total);
  EXPECT_FALSE(worker.serve_one(EngineRig::kDg, 1));
}

// With the completion queue full the engine takes no command, so none is
// consumed without an answer; once the driver frees an entry it goes on.
TEST(EngineCoreTest, AFullCompletionQueueHoldsCommandsBack) {
  EngineRig rig(RigOptions{RaidMode::kRaid0, 1, 8, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  NvmeSubmission flush{};
  flush.opcode = kNvmeOpFlush;
  for (std::uint32_t i = 0; i + 1 < kDgQueueDepth; ++i) {
    rig.post(1, flush);
    ASSERT_TRUE(worker.serve_one(EngineRig::kDg, 1));
  }
  flush.command_id = 0xABC;
  rig.post(1, flush);
  EXPECT_FALSE(worker.serve_one(EngineRig::kDg, 1));
  EXPECT_EQ(rig.drive(0).flushes.load(), kDgQueueDepth - 1);
  rig.take_completion(1);
  ASSERT_TRUE(worker.serve_one(EngineRig::kDg, 1));
  auto* cq = reinterpret_cast<NvmeCompletion*>(
      reinterpret_cast<std::uint8_t*>(rig.qps()[dg_queue_pair_number(EngineRig::kDg, 1)].cq_device));
  EXPECT_EQ(cq[kDgQueueDepth - 1].command_id, 0xABC);
  EXPECT_EQ(cq[kDgQueueDepth - 1].status, 1);
}

// The host asking for another run while a command waits for its members
// does not cut the command short: it completes, and no member is blamed.
TEST(EngineCoreTest, ACommandInFlightOutlivesTheEndOfTheRun) {
  EngineRig rig(RigOptions{RaidMode::kRaid6, 5, 8, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  rig.page().requested_version = 1;
  const auto data = testing::pattern(5, 9);
  ASSERT_EQ(rig.write(worker, 1, 1, data), kNvmeSuccess);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(rig.read(worker, 1, 1, 5, &back), kNvmeSuccess);
  EXPECT_EQ(back, data);
  EXPECT_EQ(rig.failed_mask(), 0u);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(rig.page().pd_state[rig.instance_of(m)], kPdOnline);
}

// Whatever the driver or a damaged record puts in shared memory, the engine
// answers with an NVMe status or leaves the queue alone; it never reaches
// outside its tables.
TEST(EngineCoreTest, HostileCommandsAndRecordsGetAStatusOrAreLeftAlone) {
  EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 16, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  const std::uint64_t capacity = layout_blocks(rig.geometry());
  struct Case {
    const char* what;
    NvmeSubmission cmd;
    std::uint16_t status;
  };
  auto rw = [&](std::uint8_t op, std::uint64_t start, std::uint32_t blocks) {
    return rig.rw_command(op, 1, start, blocks);
  };
  auto with = [](NvmeSubmission c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"start past the end", rw(kNvmeOpRead, capacity, 1), kNvmeLbaOutOfRange},
      {"end past the end", rw(kNvmeOpWrite, capacity - 2, 3), kNvmeLbaOutOfRange},
      {"start near 2^64", with(rw(kNvmeOpRead, 0, 2), [](auto& c) { c.cdw10 = c.cdw11 = 0xFFFFFFFF; }),
       kNvmeLbaOutOfRange},
      {"unknown opcode", with(rw(kNvmeOpRead, 0, 1), [](auto& c) { c.opcode = 0x7F; }), kNvmeInvalidOpcode},
      {"fused", with(rw(kNvmeOpRead, 0, 1), [](auto& c) { c.flags = 1; }), kNvmeInvalidField},
      {"SGL", with(rw(kNvmeOpRead, 0, 1), [](auto& c) { c.flags = 0x40; }), kNvmeInvalidField},
      {"PRP outside the pools", with(rw(kNvmeOpWrite, 0, 1), [](auto& c) { c.prp1 = 0x1000; }),
       kNvmeDataTransferError},
      {"PRP not page aligned", with(rw(kNvmeOpRead, 0, 1), [](auto& c) { c.prp1 += 8; }), kNvmeDataTransferError},
      {"PRP list outside the pools", with(rw(kNvmeOpRead, 0, 4), [](auto& c) { c.prp2 = 0x2000; }),
       kNvmeDataTransferError},
      {"deallocate past the end",
       with(rw(kNvmeOpRead, 0, 1),
            [](auto& c) {
              c.opcode = kNvmeOpDatasetManagement;
              c.cdw10 = 0;
              c.cdw11 = kNvmeDsmDeallocate;
            }),
       kNvmeLbaOutOfRange},
  };
  // The deallocate case's range: capacity blocks from block 1.
  NvmeDsmRange range{0, static_cast<std::uint32_t>(capacity), 1};
  std::memcpy(rig.data_page(1, 0), &range, sizeof range);
  for (const Case& c : cases) {
    EXPECT_EQ(rig.run(worker, 1, c.cmd), c.status) << c.what;
  }
  EXPECT_EQ(rig.member_reads() + rig.member_writes(), 0u);

  // A read-only group refuses writes and still reads.
  rig.record()[kDgRecordAttributes] = kDgRecordReadOnly;
  EXPECT_EQ(rig.run(worker, 1, rw(kNvmeOpWrite, 0, 1)), kNvmeWriteProtected);
  EXPECT_EQ(rig.run(worker, 1, rw(kNvmeOpRead, 0, 1)), kNvmeSuccess);
  rig.record()[kDgRecordAttributes] = 0;

  // A tail doorbell outside the queue is no command.
  rig.ring_sq(1, kDgQueueDepth + 3);
  EXPECT_FALSE(worker.serve_one(EngineRig::kDg, 1));
  rig.ring_sq(1, rig.sq_tail(1));  // back where the driver's tail is

  // Records the engine cannot serve leave their queues alone.
  struct Record {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Record records[] = {
      {"inactive", kDgRecordMemberCount, 0},
      {"more members than a group has", kDgRecordMemberCount, 40},
      {"too few members for the level", kDgRecordMemberCount, 2},
      {"unknown mode", kDgRecordMode, 9},
  };
  for (const Record& r : records) {
    const std::uint8_t before = rig.record()[r.offset];
    rig.record()[r.offset] = r.value;
    rig.post(1, rw(kNvmeOpRead, 0, 1));
    EXPECT_FALSE(worker.serve_one(EngineRig::kDg, 1)) << r.what;
    rig.record()[r.offset] = before;
    EXPECT_TRUE(worker.serve_one(EngineRig::kDg, 1)) << r.what;
    EXPECT_EQ(nvme_status_code(rig.take_completion(1).status), kNvmeSuccess) << r.what;
  }

  // A member whose instance is out of range, or whose queue the host never
  // set up, is not used: the group reads degraded.
  rig.record()[kDgRecordMembers + kDgMemberInstance] = 200;
  std::vector<std::uint8_t> back;
  EXPECT_EQ(rig.read(worker, 1, 0, 3, &back), kNvmeSuccess);
  rig.record()[kDgRecordMembers + kDgMemberInstance] = static_cast<std::uint8_t>(rig.instance_of(0));
  rig.qps()[drive_queue_pair_number(rig.instance_of(1), 1)].initialised = 0;
  EXPECT_EQ(rig.read(worker, 1, 0, 3, &back), kNvmeSuccess);
  EXPECT_EQ(rig.page().pd_state[rig.instance_of(1)], kPdMissing);

  // A worker without scratch pages, or numbered past the run's workers, serves nothing.
  EngineShared no_scratch = rig.shared();
  DmaTables tables = no_scratch.dma;
  std::int64_t offs[kAddrOffsCount];
  std::memcpy(offs, tables.addr_offs, sizeof offs);
  for (auto& o : offs) o = kAddrOffsUnmapped;
  tables.addr_offs = offs;
  no_scratch.dma = tables;
  EXPECT_FALSE((EngineWorker<CpuEnv>(CpuEnv{}, no_scratch, 0).ready()));
  EXPECT_FALSE((EngineWorker<CpuEnv>(CpuEnv{}, rig.shared(), 1).ready()));
}

// Writers on several queues hitting the same rows at once: every row's
// parity matches its data afterwards and every block holds its last write.
TEST(EngineCoreTest, ConcurrentWritersOnOneRowKeepParityConsistent) {
  for (RaidMode mode : {RaidMode::kRaid5, RaidMode::kRaid6}) {
    SCOPED_TRACE(level_name(mode));
    constexpr int kWriters = 4;
    const int members = mode == RaidMode::kRaid5 ? 5 : 6;  // four data blocks a row
    EngineRig rig(RigOptions{mode, members, 4, kWriters, 12});
    const std::uint64_t capacity = layout_blocks(rig.geometry());
    std::vector<std::uint8_t> image(capacity * kCoreBlock);
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), w);
        const int qid = w + 1;
        // Writer w owns place w of every row: single blocks (read-modify-
        // write or reconstruct-write) racing on the same rows.
        for (int round = 0; round < 40; ++round) {
          for (std::uint64_t row = 0; row < capacity / 4; ++row) {
            const std::uint64_t b = row * 4 + static_cast<std::uint64_t>(w);
            const auto data = testing::pattern(1, static_cast<unsigned>(round * 1000 + b));
            if (rig.write(worker, qid, b, data) != kNvmeSuccess) ++failures[w];
            if (round == 39) std::memcpy(image.data() + b * kCoreBlock, data.data(), kCoreBlock);
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    expect_members_hold(rig, image);
  }
}

// Writers racing on the very same blocks of a mirrored group: whichever
// write lands last, both copies of every block hold the same one.
TEST(EngineCoreTest, ConcurrentWritersOnOneBlockLeaveTheCopiesAlike) {
  for (RaidMode mode : {RaidMode::kRaid1, RaidMode::kRaid10}) {
    SCOPED_TRACE(level_name(mode));
    constexpr int kWriters = 4;
    EngineRig rig(RigOptions{mode, 2, 8, kWriters, 12});
    const RaidGeometry g = rig.geometry();
    const std::uint64_t capacity = layout_blocks(g);
    std::vector<std::thread> writers;
    std::vector<int> failures(kWriters, 0);
    // Every round starts together, the last one included: the final
    // content comes from racing writes.
    std::barrier round_start(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), w);
        for (int round = 0; round < 60; ++round) {
          const auto data = testing::pattern(capacity, static_cast<unsigned>(w * 1000 + round));
          round_start.arrive_and_wait();
          if (rig.write(worker, w + 1, 0, data) != kNvmeSuccess) ++failures[w];
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    for (std::uint64_t b = 0; b < capacity; ++b) {
      const MemberBlock a = locate_block(g, b, 0);
      const MemberBlock c = locate_block(g, b, 1);
      ASSERT_EQ(0, std::memcmp(rig.drive(a.member).block(a.block), rig.drive(c.member).block(c.block), kCoreBlock))
          << "block " << b;
    }
  }
}

}  // namespace
}  // namespace vorna::engine
