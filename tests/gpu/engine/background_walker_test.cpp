#include "vornaserver/gpu/engine/background_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/gpu/engine/engine_rig.h"
#include "tests/gpu/engine/naive_gf.h"
#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/engine/nvme_status.h"

namespace vorna::engine {
namespace {

using testing::EngineRig;
using testing::RigOptions;

constexpr std::size_t kBlock = 4096;
constexpr std::uint16_t kDgRecovery = 5;

template <class T>
void put(EngineRig& rig, std::size_t at, T value) {
  std::memcpy(rig.record() + at, &value, sizeof value);
}

void set_speed(EngineRig& rig, std::uint8_t speed) { put(rig, kDgRecordRebuildSpeed, speed); }

std::int16_t walked_group(EngineRig& rig) { return CpuEnv{}.load(&rig.page().cc_dg_id); }
std::uint64_t walked_pos(EngineRig& rig) { return CpuEnv{}.load(&rig.page().cc_pos); }
std::uint64_t walked_end(EngineRig& rig) { return CpuEnv{}.load(&rig.page().cc_end); }

bool walk_at_end(EngineRig& rig) {
  return walked_group(rig) == EngineRig::kDg && walked_end(rig) != 0 && walked_pos(rig) == walked_end(rig);
}

// Polls the worker until the walk reports its end (or `until` holds), for a
// few seconds at most.
template <class Until>
void walk(EngineWorker<CpuEnv>& worker, Until until) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!until() && std::chrono::steady_clock::now() < deadline) {
    if (worker.poll() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// Several pacing periods of polling.
void poll_a_while(EngineWorker<CpuEnv>& worker) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  while (std::chrono::steady_clock::now() < until) worker.poll();
}

void walk_to_end(EngineRig& rig, EngineWorker<CpuEnv>& worker) {
  walk(worker, [&] { return walk_at_end(rig); });
  ASSERT_TRUE(walk_at_end(rig)) << "pos " << walked_pos(rig) << " end " << walked_end(rig);
}

// The whole group written with a pattern through the engine.
std::vector<std::uint8_t> fill(EngineRig& rig, EngineWorker<CpuEnv>& worker, unsigned seed) {
  const std::uint64_t blocks = layout_blocks(rig.geometry());
  const std::vector<std::uint8_t> data = testing::pattern(blocks, seed);
  constexpr std::uint64_t kChunk = 256;  // well within a queue's data pages
  for (std::uint64_t b = 0; b < blocks; b += kChunk) {
    const std::uint64_t n = std::min(kChunk, blocks - b);
    const std::vector<std::uint8_t> chunk(data.begin() + static_cast<long>(b * kBlock),
                                          data.begin() + static_cast<long>((b + n) * kBlock));
    EXPECT_EQ(kNvmeSuccess, rig.write(worker, 1, b, chunk));
  }
  return data;
}

std::uint8_t* member_block(EngineRig& rig, const MemberBlock& mb) { return rig.drive(mb.member).block(mb.block); }

// Every copy of every block equals `expected` and every parity row is the
// parity of its data.
void expect_consistent(EngineRig& rig, const std::vector<std::uint8_t>& expected) {
  const RaidGeometry g = rig.geometry();
  for (std::uint64_t b = 0; b < layout_blocks(g); ++b) {
    for (int c = 0; c < copy_count(g); ++c) {
      ASSERT_EQ(0, std::memcmp(member_block(rig, locate_block(g, b, c)), expected.data() + b * kBlock, kBlock))
          << "block " << b << " copy " << c;
    }
  }
  if (parity_count(g.mode) == 0) return;
  for (std::uint64_t row = 0; row < layout_rows(g); ++row) {
    std::vector<testing::Block> data;
    for (int k = 0; k < row_width(g); ++k) {
      const std::uint8_t* p = rig.drive(data_member(g, row, k)).block(row);
      data.emplace_back(p, p + kBlock);
    }
    const std::uint8_t* p = rig.drive(parity_member(g, row, kParityP)).block(row);
    ASSERT_EQ(testing::Block(p, p + kBlock), testing::naive_p(data)) << "P of row " << row;
    if (g.mode == RaidMode::kRaid6) {
      const std::uint8_t* q = rig.drive(parity_member(g, row, kParityQ)).block(row);
      ASSERT_EQ(testing::Block(q, q + kBlock), testing::naive_q(data)) << "Q of row " << row;
    }
  }
}

// Members `rebuilt` lose their blocks and are handed to the engine to be
// rebuilt from `from_block` on.
void start_rebuild(EngineRig& rig, const std::vector<int>& rebuilt, std::uint64_t from_block) {
  for (int m : rebuilt) {
    std::fill(rig.drive(m).store.begin(), rig.drive(m).store.end(), std::uint8_t{0xEE});
    rig.set_member_state(m, static_cast<std::uint8_t>(kPdRebuild));
    rig.page().pd_state[rig.instance_of(m)] = kPdRebuild;
    rig.page().pd_rebuild_pos[rig.instance_of(m)] = from_block * kSectorsPerBlock;
  }
  put(rig, kDgRecordState, kDgRecovery);
}

struct RebuildCase {
  RaidMode mode;
  int members;
  std::vector<int> rebuilt;
  std::uint32_t lba_shift = 12;
};

TEST(BackgroundWalker, RebuiltMembersHoldExactlyTheReconstructedBlocks) {
  const RebuildCase cases[] = {
      {RaidMode::kRaid1, 3, {2}},
      {RaidMode::kRaid10, 4, {1}},
      {RaidMode::kRaid5, 4, {0}},
      {RaidMode::kRaid5, 3, {2}, 9},
      {RaidMode::kRaid6, 6, {1, 4}},
  };
  // Runs of a worker's scratch, of a few pool pages and of many, over a
  // member size none of them divides: the last run stops at the job's end.
  for (const std::uint32_t walk_pages : {0u, 40u, 1024u})
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + "/" + std::to_string(c.members) + " walk pages " +
                 std::to_string(walk_pages));
    EngineRig rig(RigOptions{c.mode, c.members, 61, 1, c.lba_shift, walk_pages});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::vector<std::uint8_t> data = fill(rig, worker, 7);
    std::vector<std::vector<std::uint8_t>> before;
    for (int m : c.rebuilt) before.push_back(rig.drive(m).store);
    start_rebuild(rig, c.rebuilt, 0);
    set_speed(rig, 16);

    walk_to_end(rig, worker);

    const RaidGeometry g = rig.geometry();
    EXPECT_EQ(member_required_sectors(g.mode, g.members, g.block_num), walked_end(rig));
    ASSERT_EQ(static_cast<std::int32_t>(c.rebuilt.size()), rig.page().rebuild_member_count);
    for (std::size_t i = 0; i < c.rebuilt.size(); ++i) {
      EXPECT_EQ(rig.instance_of(c.rebuilt[i]), rig.page().rebuild_members[i]);
      EXPECT_EQ(0, std::memcmp(before[i].data(), rig.drive(c.rebuilt[i]).store.data(),
                               member_blocks_used(g) * kBlock))
          << "member " << c.rebuilt[i];
    }
    EXPECT_EQ(0u, rig.failed_mask());
    expect_consistent(rig, data);
  }
}

// The walk starts where the host says the member stands, advances by the
// record's speed per step (fewer units when its pages hold fewer), and
// stays at its end once there.
TEST(BackgroundWalker, RebuildResumesAtTheMembersPositionAndAdvancesBySpeed) {
  struct Case {
    const char* name;
    std::uint32_t walk_pages;
    std::uint64_t first_step;  // units
  };
  // Without pool pages of its own the walk has a worker's scratch: past the
  // lists, the lock words and the shared pages, 27 pages, 6 rows of 4 members.
  const Case cases[] = {{"pool pages", 256, 4 * kWalkRowsPerSpeed}, {"scratch only", 0, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 64, 1, 12, c.walk_pages});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::vector<std::uint8_t> data = fill(rig, worker, 3);
    start_rebuild(rig, {2}, 20);
    set_speed(rig, 4);

    worker.poll();
    EXPECT_EQ(EngineRig::kDg, walked_group(rig));
    EXPECT_EQ((20u + c.first_step) * kSectorsPerBlock, walked_pos(rig));
    EXPECT_EQ(64u * kSectorsPerBlock, walked_end(rig));

    walk_to_end(rig, worker);
    const RaidGeometry g = rig.geometry();
    for (std::uint64_t row = 0; row < layout_rows(g); ++row) {
      const std::uint8_t* block = rig.drive(2).block(row);
      if (row < 20) {
        EXPECT_EQ(0xEE, block[0]) << "row " << row << " was before the position";
      } else {
        const int place = row_place_of_member(g, row, 2);
        if (place < row_width(g)) {
          EXPECT_EQ(0, std::memcmp(block, data.data() + (row * 3 + static_cast<std::uint64_t>(place)) * kBlock, kBlock))
              << "row " << row;
        }
      }
    }
    for (int i = 0; i < 5; ++i) worker.poll();
    EXPECT_TRUE(walk_at_end(rig));
  }
}

// A source member that fails mid-rebuild leaves a row the parity cannot
// give back: the failure is reported and the rebuild stays short of its end.
TEST(BackgroundWalker, RebuildStopsShortWhenASourceFails) {
  EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 64, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  fill(rig, worker, 6);
  start_rebuild(rig, {0}, 0);
  set_speed(rig, 4);
  worker.poll();
  rig.drive(2).fault = testing::DriveFault::kError;

  walk(worker, [&] { return CpuEnv{}.load(&rig.page().pd_state[rig.instance_of(2)]) == kPdFailed; });
  const std::uint64_t stopped_at = walked_pos(rig);
  poll_a_while(worker);

  EXPECT_EQ(kPdFailed, rig.page().pd_state[rig.instance_of(2)]);
  EXPECT_EQ(EngineRig::kDg, walked_group(rig));
  EXPECT_GE(stopped_at, 4u * kSectorsPerBlock);
  EXPECT_EQ(stopped_at, walked_pos(rig)) << "held where it stopped";
  EXPECT_LT(walked_pos(rig), walked_end(rig));
}

// Writers on a second worker race a walk over long runs (or the runs a
// worker's scratch holds), aiming at the rows the walk is about to take:
// whatever order the rows are taken in, the group ends consistent and holds
// the last writes, and a check finds nothing to report.
TEST(BackgroundWalker, ForegroundWritesRacingAWalkStayConsistent) {
  enum class Walk { kRebuild, kResync, kCheck };
  struct Case {
    const char* name;
    RaidMode mode;
    int members;
    Walk walk;
    std::uint32_t walk_pages;
  };
  const Case cases[] = {
      {"RAID5 rebuild", RaidMode::kRaid5, 4, Walk::kRebuild, 1024},
      {"RAID6 rebuild", RaidMode::kRaid6, 5, Walk::kRebuild, 1024},
      {"RAID10 rebuild", RaidMode::kRaid10, 4, Walk::kRebuild, 1024},
      {"RAID5 rebuild in scratch", RaidMode::kRaid5, 4, Walk::kRebuild, 0},
      {"RAID6 resync", RaidMode::kRaid6, 5, Walk::kResync, 1024},
      {"RAID1 resync", RaidMode::kRaid1, 3, Walk::kResync, 1024},
      {"RAID6 check", RaidMode::kRaid6, 6, Walk::kCheck, 1024},
      {"RAID10 check", RaidMode::kRaid10, 4, Walk::kCheck, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{c.mode, c.members, 256, 2, 12, c.walk_pages});
    EngineWorker<CpuEnv> walker(CpuEnv{}, rig.shared(), 0);
    EngineWorker<CpuEnv> writer(CpuEnv{}, rig.shared(), 1);
    std::vector<std::uint8_t> data = fill(rig, writer, 11);
    switch (c.walk) {
      case Walk::kRebuild: start_rebuild(rig, {1}, 0); break;
      case Walk::kResync: put(rig, kDgRecordState, kDgResync); break;
      case Walk::kCheck: put(rig, kDgRecordCcPolicy, static_cast<std::uint8_t>(_CCP_AUTO_FIX)); break;
    }
    // The lowest speed: many steps of a few rows, for the writes to meet.
    set_speed(rig, 1);

    std::atomic<bool> walked{false};
    std::thread racing([&] {
      std::mt19937 rng(5);
      const RaidGeometry g = rig.geometry();
      const std::uint64_t blocks = layout_blocks(g);
      const auto d = static_cast<std::uint64_t>(row_width(g));
      for (int i = 0; i < 100 || !walked; ++i) {
        const std::uint64_t near = CpuEnv{}.load(&rig.page().cc_pos) / kSectorsPerBlock % layout_rows(g);
        const std::uint64_t start = std::min(blocks - 1, (near + rng() % 12) * d + rng() % d);
        const std::uint64_t count = 1 + rng() % std::min<std::uint64_t>(3 * d, blocks - start);
        const std::vector<std::uint8_t> chunk = testing::pattern(count, 100 + static_cast<unsigned>(i));
        ASSERT_EQ(kNvmeSuccess, rig.write(writer, 2, start, chunk));
        std::memcpy(data.data() + start * kBlock, chunk.data(), chunk.size());
      }
    });
    walk_to_end(rig, walker);
    walked = true;
    racing.join();
    expect_consistent(rig, data);
    EXPECT_EQ(0u, rig.cc_event_count());
    EXPECT_EQ(0u, rig.failed_mask());
  }
}

// A member that fails part way through a run: the position never passes a
// unit that was not done. With parity to spare the walk goes on without the
// member (or from another copy) and ends right; without, it is held at the
// start of the run that met the failure, every unit before it done.
TEST(BackgroundWalker, AMemberFailingMidRunNeverCountsAUnitAsDone) {
  struct Case {
    const char* name;
    RaidMode mode;
    int members;
    int rebuilt;
    int failing;
    std::uint32_t walk_pages;
    bool ends;
  };
  constexpr std::uint64_t kBadFrom = 37;
  const Case cases[] = {
      {"RAID5 source", RaidMode::kRaid5, 4, 0, 2, 1024, false},
      {"RAID5 source in scratch", RaidMode::kRaid5, 4, 0, 2, 0, false},
      {"RAID5 rebuilt member", RaidMode::kRaid5, 4, 0, 0, 1024, false},
      {"RAID6 source", RaidMode::kRaid6, 5, 1, 3, 1024, true},
      {"RAID1 source", RaidMode::kRaid1, 3, 2, 0, 1024, true},
      {"RAID10 rebuilt member", RaidMode::kRaid10, 4, 1, 1, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{c.mode, c.members, 64, 1, 12, c.walk_pages});
    const RaidGeometry g = rig.geometry();
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::vector<std::uint8_t> data = fill(rig, worker, 13);
    const std::vector<std::uint8_t> before = rig.drive(c.rebuilt).store;
    start_rebuild(rig, {c.rebuilt}, 0);
    set_speed(rig, 1);
    rig.drive(c.failing).bad_from = kBadFrom;
    const std::int32_t* failing_state = &rig.page().pd_state[rig.instance_of(c.failing)];

    walk(worker, [&] { return walk_at_end(rig) || CpuEnv{}.load(failing_state) == kPdFailed; });
    poll_a_while(worker);

    EXPECT_EQ(kPdFailed, *failing_state);
    const std::uint64_t pos = walked_pos(rig) / kSectorsPerBlock;
    if (c.ends) {
      walk_to_end(rig, worker);
      EXPECT_EQ(0, std::memcmp(before.data(), rig.drive(c.rebuilt).store.data(), member_blocks_used(g) * kBlock));
      continue;
    }
    EXPECT_FALSE(walk_at_end(rig));
    EXPECT_LE(pos, kBadFrom);
    EXPECT_GE(pos + kWalkRowsPerSpeed, kBadFrom) << "the runs before the failure are done";
    for (std::uint64_t mb = 0; mb < pos; ++mb) {
      ASSERT_EQ(0, std::memcmp(before.data() + mb * kBlock, rig.drive(c.rebuilt).block(mb), kBlock)) << "block " << mb;
    }
    // Held: no more steps.
    const std::uint32_t writes = rig.member_writes();
    poll_a_while(worker);
    EXPECT_EQ(writes, rig.member_writes());
    EXPECT_EQ(pos * kSectorsPerBlock, walked_pos(rig));
  }
}

// A group that leaves the page in the middle of a walk holds the walk
// where it stood: nothing past the position is reported done.
TEST(BackgroundWalker, AWalkWhoseGroupLeavesStopsWhereItStood) {
  EngineRig rig(RigOptions{RaidMode::kRaid6, 6, 256, 1, 12, 1024});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  const std::vector<std::uint8_t> data = fill(rig, worker, 17);
  const std::vector<std::uint8_t> before = rig.drive(4).store;
  start_rebuild(rig, {4}, 0);
  set_speed(rig, 1);
  walk(worker, [&] { return walked_pos(rig) >= 5 * kWalkRowsPerSpeed * kSectorsPerBlock; });
  rig.record()[kDgRecordMemberCount] = 0;
  poll_a_while(worker);
  const std::uint64_t pos = walked_pos(rig) / kSectorsPerBlock;
  EXPECT_GE(pos, 5 * kWalkRowsPerSpeed);
  EXPECT_LT(pos, 256u);
  EXPECT_EQ(0, std::memcmp(before.data(), rig.drive(4).store.data(), pos * kBlock));
  EXPECT_EQ(0xEE, rig.drive(4).block(pos)[0]) << "the next run was not started";
}

struct SyncCase {
  RaidMode mode;
  int members;
  std::uint16_t state;
};

// A resync, and an initialisation by parity, rewrite each row's parity (or
// second copies) from its data, from the record's position on.
TEST(BackgroundWalker, ResyncAndParityInitRepairStaleRowsFromThePosition) {
  const SyncCase cases[] = {
      {RaidMode::kRaid5, 4, kDgResync}, {RaidMode::kRaid6, 5, kDgResync}, {RaidMode::kRaid1, 2, kDgResync},
      {RaidMode::kRaid10, 4, kDgResync}, {RaidMode::kRaid5, 3, kDgInit},  {RaidMode::kRaid6, 6, kDgInit},
  };
  for (const std::uint32_t walk_pages : {0u, 1024u})
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " state " + std::to_string(c.state) + " walk pages " +
                 std::to_string(walk_pages));
    EngineRig rig(RigOptions{c.mode, c.members, 64, 1, 12, walk_pages});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::vector<std::uint8_t> data = fill(rig, worker, 21);
    const RaidGeometry g = rig.geometry();
    // A stale block of row 10 (before the position) and of row 30 (after):
    // the parity of a parity row, the second copy of a mirrored block.
    const auto stale = [&](std::uint64_t row) {
      const MemberBlock mb = parity_count(g.mode) > 0
                                 ? MemberBlock{parity_member(g, row, parity_count(g.mode) - 1), row}
                                 : locate_block(g, row * static_cast<std::uint64_t>(row_width(g)), 1);
      return member_block(rig, mb);
    };
    stale(10)[0] ^= 0x5A;
    stale(30)[17] ^= 0x01;
    put(rig, kDgRecordState, c.state);
    put(rig, kDgRecordPosition, std::uint64_t{20} * kSectorsPerBlock);
    set_speed(rig, 32);

    walk_to_end(rig, worker);

    EXPECT_EQ(member_sync_sectors(g.mode, g.members, g.block_num, false), walked_end(rig));
    EXPECT_EQ(0, rig.page().rebuild_member_count);
    stale(10)[0] ^= 0x5A;  // left as it was: before the position
    expect_consistent(rig, data);
  }
}

TEST(BackgroundWalker, ZeroingInitClearsEveryMemberBlock) {
  for (const std::uint32_t walk_pages : {0u, 1024u})
  for (RaidMode mode : {RaidMode::kRaid5, RaidMode::kRaid6, RaidMode::kRaid10}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " walk pages " + std::to_string(walk_pages));
    EngineRig rig(RigOptions{mode, 4, 63, 1, 12, walk_pages});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    fill(rig, worker, 2);
    put(rig, kDgRecordState, kDgInit);
    put(rig, kDgRecordZeroInit, std::uint8_t{1});
    set_speed(rig, 16);

    walk_to_end(rig, worker);

    const RaidGeometry g = rig.geometry();
    EXPECT_EQ(member_sync_sectors(g.mode, g.members, g.block_num, true), walked_end(rig));
    for (int m = 0; m < g.members; ++m) {
      const std::vector<std::uint8_t>& store = rig.drive(m).store;
      EXPECT_TRUE(std::all_of(store.begin(), store.begin() + static_cast<long>(member_blocks_used(g) * kBlock),
                              [](std::uint8_t v) { return v == 0; }))
          << "member " << m;
    }
  }
}

// ---- Consistency check.

struct CheckCase {
  RaidMode mode;
  int members;
  std::uint64_t block;     // the corrupted group block
  std::uint64_t position;  // the event's position: stripe or group block
};

const CheckCase kCheckCases[] = {
    {RaidMode::kRaid5, 4, 3 * 17 + 1, 17},
    {RaidMode::kRaid6, 6, 4 * 9 + 3, 9},
    {RaidMode::kRaid1, 2, 12, 12},
    {RaidMode::kRaid10, 4, 4 * 6 + 2, 4 * 6 + 2},
};

std::string check_name(const CheckCase& c) { return std::to_string(static_cast<int>(c.mode)); }

void start_check(EngineRig& rig, std::uint8_t policy) {
  put(rig, kDgRecordCcPolicy, policy);
  put(rig, kDgRecordPosition, std::uint64_t{0});
  set_speed(rig, 32);
}

// Flips a byte of the copy of `block` that the check compares against the
// first (the second copy), or of the data block of a parity group.
void corrupt(EngineRig& rig, std::uint64_t block) {
  const RaidGeometry g = rig.geometry();
  member_block(rig, locate_block(g, block, copy_count(g) - 1))[100] ^= 0xFF;
}

std::uint64_t row_of(const RaidGeometry& g, std::uint64_t block) {
  return block / static_cast<std::uint64_t>(row_width(g));
}

void forget_walk(EngineRig& rig) {
  rig.page().cc_dg_id = -1;
  rig.page().cc_pos = rig.page().cc_end = 0;
  rig.page().cc_event_pending = 0;
}

// Changes the block at `place` of parity row `row` (P at d, Q at d + 1), or
// copy `place` of group block `row` of a mirrored group, at 8 bytes from
// `at`.
void corrupt_place(EngineRig& rig, std::uint64_t row, int place, std::size_t at) {
  const RaidGeometry g = rig.geometry();
  const int d = row_width(g);
  std::uint8_t* block = nullptr;
  if (parity_count(g.mode) == 0) {
    block = member_block(rig, locate_block(g, row, place));
  } else {
    const int member = place < d ? data_member(g, row, place)
                                 : parity_member(g, row, place == d ? kParityP : kParityQ);
    block = rig.drive(member).block(row);
  }
  for (std::size_t i = 0; i < 8; ++i) block[at + i] ^= static_cast<std::uint8_t>(0x5A + 3 * i);
}

// Auto-fix makes the group consistent, and says how: a RAID-6 row whose
// syndromes point at one block gets that block back (the data reads as it
// was written) and is reported repaired; a row that cannot tell which block
// went bad (RAID-5, copies that differ, RAID-6 with two bad blocks) takes
// its data as right, gets parity or copies afresh from it, and is reported
// resynced. A second check finds nothing.
TEST(BackgroundWalker, AutoFixRepairsWhatTheRowLocatesAndResyncsTheRest) {
  struct Bad {
    int place;
    std::size_t at;
  };
  struct Case {
    const char* name;
    RaidMode mode;
    int members;
    std::uint64_t row;  // mirrored groups: the group block
    std::vector<Bad> bad;
    std::int32_t kind;
  };
  // RAID-6 over six members: four data places, P at 4, Q at 5.
  const std::vector<Case> cases = {
      {"RAID6 P", RaidMode::kRaid6, 6, 9, {{4, 100}}, CCE_REPAIRED},
      {"RAID6 Q", RaidMode::kRaid6, 6, 9, {{5, 100}}, CCE_REPAIRED},
      {"RAID6 data 0", RaidMode::kRaid6, 6, 9, {{0, 100}}, CCE_REPAIRED},
      {"RAID6 data 1", RaidMode::kRaid6, 6, 10, {{1, 4088}}, CCE_REPAIRED},
      {"RAID6 data 2", RaidMode::kRaid6, 6, 11, {{2, 0}}, CCE_REPAIRED},
      {"RAID6 data 3", RaidMode::kRaid6, 6, 12, {{3, 2048}}, CCE_REPAIRED},
      {"RAID6 two data", RaidMode::kRaid6, 6, 9, {{0, 100}, {2, 2000}}, CCE_FORCE_RESYNCED},
      {"RAID6 data and P", RaidMode::kRaid6, 6, 9, {{1, 100}, {4, 3000}}, CCE_FORCE_RESYNCED},
      {"RAID6 P and Q", RaidMode::kRaid6, 6, 9, {{4, 100}, {5, 3000}}, CCE_FORCE_RESYNCED},
      {"RAID6 of four, data 1", RaidMode::kRaid6, 4, 7, {{1, 512}}, CCE_REPAIRED},
      {"RAID5 data", RaidMode::kRaid5, 4, 17, {{1, 100}}, CCE_FORCE_RESYNCED},
      {"RAID5 P", RaidMode::kRaid5, 4, 17, {{3, 100}}, CCE_FORCE_RESYNCED},
      {"RAID1 second copy", RaidMode::kRaid1, 2, 12, {{1, 100}}, CCE_FORCE_RESYNCED},
      {"RAID1 of three, third copy", RaidMode::kRaid1, 3, 12, {{2, 100}}, CCE_FORCE_RESYNCED},
      {"RAID10 second copy", RaidMode::kRaid10, 4, 4 * 6 + 2, {{1, 100}}, CCE_FORCE_RESYNCED},
  };
  for (const std::uint32_t walk_pages : {0u, 1024u})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " walk pages " + std::to_string(walk_pages));
    EngineRig rig(RigOptions{c.mode, c.members, 64, 1, 12, walk_pages});
    const RaidGeometry g = rig.geometry();
    const int d = row_width(g);
    std::vector<std::uint8_t> written;
    {
      EngineWorker<CpuEnv> writer(CpuEnv{}, rig.shared(), 0);
      written = fill(rig, writer, 9);
    }
    // What the group holds after the fix: what was written, or the changed
    // data where the check had to take it as right.
    std::vector<std::uint8_t> expected = written;
    for (const Bad& b : c.bad) {
      corrupt_place(rig, c.row, b.place, b.at);
      if (c.kind == CCE_FORCE_RESYNCED && parity_count(g.mode) > 0 && b.place < d) {
        std::uint8_t* block = expected.data() + (c.row * static_cast<std::uint64_t>(d) + b.place) * kBlock;
        for (std::size_t i = 0; i < 8; ++i) block[b.at + i] ^= static_cast<std::uint8_t>(0x5A + 3 * i);
      }
    }
    start_check(rig, static_cast<std::uint8_t>(_CCP_AUTO_FIX));
    {
      EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
      walk_to_end(rig, worker);
    }
    EXPECT_EQ(member_sync_sectors(g.mode, g.members, g.block_num, false), walked_end(rig));
    ASSERT_EQ(1u, rig.cc_event_count());
    EXPECT_EQ(cc_event_entry(c.kind, c.row), rig.cc_events()[0]);
    EXPECT_EQ(1, rig.page().cc_event_pending);
    expect_consistent(rig, expected);

    forget_walk(rig);
    EngineWorker<CpuEnv> again(CpuEnv{}, rig.shared(), 0);
    walk_to_end(rig, again);
    EXPECT_EQ(1u, rig.cc_event_count());
    EXPECT_EQ(0, rig.page().cc_event_pending);
  }
}

// Stopping on error reports the first inconsistent block as found, leaves
// it as it is and holds the check there: no later finding, no end.
TEST(BackgroundWalker, StopOnErrorReportsTheFirstFindingAndStopsThere) {
  for (const std::uint32_t walk_pages : {0u, 1024u})
  for (const CheckCase& c : kCheckCases) {
    SCOPED_TRACE(check_name(c) + " walk pages " + std::to_string(walk_pages));
    EngineRig rig(RigOptions{c.mode, c.members, 64, 1, 12, walk_pages});
    const RaidGeometry g = rig.geometry();
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const std::vector<std::uint8_t> data = fill(rig, worker, 4);
    const std::uint64_t later = c.block + 20 * static_cast<std::uint64_t>(row_width(g));
    corrupt(rig, c.block);
    corrupt(rig, later);
    start_check(rig, static_cast<std::uint8_t>(_CCP_STOP_ON_ERROR));

    walk(worker, [&] { return rig.cc_event_count() > 0; });
    poll_a_while(worker);

    ASSERT_EQ(1u, rig.cc_event_count());
    EXPECT_EQ(cc_event_entry(CCE_FOUND_INCONSISTENT, c.position), rig.cc_events()[0]);
    EXPECT_EQ(1, rig.page().cc_event_pending);
    EXPECT_EQ(EngineRig::kDg, walked_group(rig));
    EXPECT_EQ(row_of(g, c.block) * kSectorsPerBlock, walked_pos(rig));
    EXPECT_LT(walked_pos(rig), walked_end(rig));
    const MemberBlock bad = locate_block(g, c.block, copy_count(g) - 1);
    EXPECT_NE(0, std::memcmp(member_block(rig, bad), data.data() + c.block * kBlock, kBlock)) << "left as found";
  }
}

// A full event list (or a count past it) is never written beyond: the check
// waits at the finding until the host has emptied the list.
TEST(BackgroundWalker, CheckWaitsWhileTheEventListIsFull) {
  EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 64, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  fill(rig, worker, 8);
  corrupt(rig, 3 * 30);
  std::uint32_t* count = rig.shared().cc_events.count;
  *count = kCcEventCapacity + 5;
  start_check(rig, static_cast<std::uint8_t>(_CCP_AUTO_FIX));

  walk(worker, [&] { return walked_pos(rig) >= 30u * kSectorsPerBlock; });
  poll_a_while(worker);
  EXPECT_EQ(30u * kSectorsPerBlock, walked_pos(rig));
  EXPECT_EQ(0, rig.page().cc_event_pending);

  CpuEnv{}.store(count, 0u);
  walk_to_end(rig, worker);
  ASSERT_EQ(1u, rig.cc_event_count());
  EXPECT_EQ(cc_event_entry(CCE_FORCE_RESYNCED, 30), rig.cc_events()[0]);
}

// A check-policy byte the walker does not know is taken as none: no check
// runs on the group, whatever inconsistency it holds.
TEST(BackgroundWalker, AnUnknownCheckPolicyRunsNoCheck) {
  for (const std::uint8_t policy : {std::uint8_t{3}, std::uint8_t{58}, std::uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(policy));
    EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 64, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    fill(rig, worker, 6);
    corrupt(rig, 3 * 10);
    rig.page().cc_dg_id = -1;
    start_check(rig, policy);
    const std::uint32_t writes = rig.member_writes();
    poll_a_while(worker);
    EXPECT_EQ(-1, rig.page().cc_dg_id);
    EXPECT_EQ(0u, rig.cc_event_count());
    EXPECT_EQ(writes, rig.member_writes());
  }
}

// Positions and speeds come from shared memory: a position past the end
// means the work is complete (nothing is written), a speed out of range is
// bounded, a record without background work leaves the page alone.
TEST(BackgroundWalker, ValuesFromThePageAreBounded) {
  struct Case {
    const char* name;
    std::uint16_t state;
    std::uint64_t position;
    std::uint8_t speed;
    bool walks;
  };
  const Case cases[] = {
      {"complete resync", kDgResync, ~std::uint64_t{0}, 16, true},
      {"position past the end", kDgResync, std::uint64_t{1} << 40, 0, true},
      {"speed above the range", kDgResync, 60 * kSectorsPerBlock, 255, true},
      {"optimal without a check", kDgOptimal, 0, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{RaidMode::kRaid5, 4, 64, 1, 12});
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    fill(rig, worker, 1);
    rig.page().cc_dg_id = -1;
    put(rig, kDgRecordState, c.state);
    put(rig, kDgRecordPosition, c.position);
    set_speed(rig, c.speed);
    const std::uint32_t writes = rig.member_writes();
    poll_a_while(worker);
    if (!c.walks) {
      EXPECT_EQ(-1, rig.page().cc_dg_id);
      continue;
    }
    EXPECT_TRUE(walk_at_end(rig));
    const std::uint32_t rows_left = c.position < 64 * kSectorsPerBlock ? 64 - 60 : 0;
    EXPECT_EQ(writes + rows_left, rig.member_writes());
  }
}

}  // namespace
}  // namespace vorna::engine
