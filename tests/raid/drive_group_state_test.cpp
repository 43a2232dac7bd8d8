/*
 * Tests the derivation of drive-group state and its event records. UpdateState takes a group's id,
 * mode, parity count, flags, stored state and per-member states, and returns the new state and
 * flags. The table test runs each case from two stored states to show that defined inputs do not
 * depend on them, while undefined inputs keep what was stored. RecordDGStateChange is checked
 * against the event database: each real change adds one event keyed by group id and the old
 * state's text, and an unchanged state adds none.
 */
#include "vornaserver/raid/drive_group_state.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare

// Members: online, lost (failed) and rebuilding, each fresh or stale.
const DriveGroupMemberState O{PDS_ONLINE, false};
// Lost and fresh.
const DriveGroupMemberState L{PDS_FAILED, false};
// A missing member marked stale; the stale mark is what turns many lost cases into failed rather
// than offline.
const DriveGroupMemberState LS{PDS_MISSING, true};
const DriveGroupMemberState R{PDS_REBUILD, false};
const DriveGroupMemberState RS{PDS_REBUILD, true};

// Parity member count per mode: RAID5 has one, RAID6 has two, and every other mode has none.
std::int32_t parity_of(std::int32_t mode) {
  return mode == DGM_RAID5 ? 1 : mode == DGM_RAID6 ? 2 : 0;
}

struct StateCase {
  const char* what;
  std::int32_t mode;
  std::vector<DriveGroupMemberState> members;
  std::uint32_t flags;
  std::int32_t want_state;
  std::uint32_t want_flags;
};

TEST(DriveGroupState, DerivesStateAndFlagsFromModeFlagsAndMembers) {
  // A failed result sets the inconsistent flag. Most failed cases expect only this flag, so INIT
  // and ZERO_INIT are dropped, while rescue cases keep DGF_RESCUE beside it.
  constexpr std::uint32_t kFailedFlags = DGF_INCONSISTENT;
  // Offline results keep INIT or RESYNC, while degraded mirrors and RAID10 drop RESYNC. Stale
  // members fail the group where fresh lost ones only take it offline.
  const StateCase cases[] = {
      // Parity groups.
      {"raid5 all online", DGM_RAID5, {O, O, O, O}, 0, DGS_OPTIMAL, 0},
      {"raid5 one lost", DGM_RAID5, {O, O, O, L}, 0, DGS_DEGRADED, 0},
      {"raid5 one rebuilding", DGM_RAID5, {O, O, O, RS}, 0, DGS_RECOVERY, 0},
      {"raid6 one lost keeps redundancy", DGM_RAID6, {O, O, O, O, O, L}, 0,
       DGS_PARTIALLY_DEGRADED, 0},
      {"raid6 two lost", DGM_RAID6, {O, O, O, O, L, L}, 0, DGS_DEGRADED, 0},
      {"raid5 two stale lost", DGM_RAID5, {O, O, LS, LS}, DGF_ZERO_INIT, DGS_FAILED,
       kFailedFlags},
      {"raid5 two lost one stale", DGM_RAID5, {O, O, LS, L}, 0, DGS_OFFLINE, 0},
      {"raid5 stale member while initialising", DGM_RAID5, {O, O, O, LS}, DGF_INIT, DGS_FAILED,
       kFailedFlags},
      {"raid5 lost member while resyncing", DGM_RAID5, {O, O, O, L}, DGF_RESYNC, DGS_OFFLINE,
       DGF_RESYNC},
      {"raid5 resync", DGM_RAID5, {O, O, O, O}, DGF_RESYNC, DGS_RESYNC, DGF_RESYNC},
      {"raid5 init", DGM_RAID5, {O, O, O, O}, DGF_INIT, DGS_INIT, DGF_INIT},
      {"raid5 rescue ignores stale marks", DGM_RAID5, {O, O, O, LS}, DGF_RESCUE, DGS_RESCUE,
       DGF_RESCUE},
      {"raid6 rescue with too many lost fails", DGM_RAID6, {O, O, O, L, L, L}, DGF_RESCUE,
       DGS_FAILED, DGF_RESCUE | kFailedFlags},
      // Mirrors.
      {"raid1 resync", DGM_RAID1, {O, O}, DGF_RESYNC, DGS_RESYNC, DGF_RESYNC},
      {"raid1 degraded drops resync", DGM_RAID1, {O, L}, DGF_RESYNC, DGS_DEGRADED, 0},
      {"raid1 lost member while initialising", DGM_RAID1, {O, L}, DGF_INIT, DGS_OFFLINE,
       DGF_INIT},
      {"raid1 three of four", DGM_RAID1, {O, O, O, L}, 0, DGS_PARTIALLY_DEGRADED, 0},
      {"raid1 all stale", DGM_RAID1, {LS, LS}, 0, DGS_FAILED, kFailedFlags},
      {"raid1 all lost", DGM_RAID1, {L, L}, 0, DGS_OFFLINE, 0},
      {"raid1 rebuilding before online", DGM_RAID1, {R, O}, 0, DGS_RECOVERY, 0},
      {"raid1 rebuild copy allows resync", DGM_RAID1, {O, R}, DGF_RESYNC, DGS_RESYNC,
       DGF_RESYNC},
      {"raid1 rescue all lost", DGM_RAID1, {L, L}, DGF_RESCUE, DGS_FAILED,
       DGF_RESCUE | kFailedFlags},
      // Striped mirrors: member i pairs with member n - 1 - i.
      {"raid10 one pair whole, one half", DGM_RAID10, {O, L, O, O}, 0, DGS_PARTIALLY_DEGRADED,
       0},
      {"raid10 whole pair lost", DGM_RAID10, {L, O, O, L}, 0, DGS_OFFLINE, 0},
      {"raid10 whole pair stale", DGM_RAID10, {LS, O, O, LS}, 0, DGS_FAILED, kFailedFlags},
      {"raid10 every pair half", DGM_RAID10, {O, O, L, L}, 0, DGS_DEGRADED, 0},
      {"raid10 rebuilding half", DGM_RAID10, {O, R, O, O}, 0, DGS_RECOVERY, 0},
      {"raid10 degraded drops resync", DGM_RAID10, {O, O, L, L}, DGF_RESYNC, DGS_DEGRADED, 0},
      {"raid10 partial keeps resync", DGM_RAID10, {O, O, L, O}, DGF_RESYNC, DGS_RESYNC,
       DGF_RESYNC},
      {"raid10 lost member while initialising", DGM_RAID10, {O, O, O, L}, DGF_INIT, DGS_OFFLINE,
       DGF_INIT},
      {"raid10 stale member while initialising", DGM_RAID10, {O, O, O, LS}, DGF_INIT,
       DGS_FAILED, kFailedFlags},
      {"raid10 rescue skips a lost pair", DGM_RAID10, {L, O, O, L}, DGF_RESCUE, DGS_FAILED,
       DGF_RESCUE | kFailedFlags},
      // Stripes.
      {"raid0 stale rebuilding member", DGM_RAID0, {O, RS}, 0, DGS_FAILED, kFailedFlags},
      {"raid0 lost member", DGM_RAID0, {O, L}, 0, DGS_OFFLINE, 0},
      {"raid0 rescue tolerates rebuilding", DGM_RAID0, {O, R}, DGF_RESCUE, DGS_RESCUE,
       DGF_RESCUE},
      {"raid0 rescue with a lost member", DGM_RAID0, {O, L}, DGF_RESCUE, DGS_FAILED,
       DGF_RESCUE | kFailedFlags},
      {"raid0 init", DGM_RAID0, {O, O}, DGF_INIT | DGF_ZERO_INIT, DGS_INIT,
       DGF_INIT | DGF_ZERO_INIT},
      // An inconsistent group stays failed, its flags untouched, unless rescued.
      {"raid1 inconsistent", DGM_RAID1, {O, O}, DGF_INCONSISTENT | DGF_INIT, DGS_FAILED,
       DGF_INCONSISTENT | DGF_INIT},
      {"raid6 inconsistent", DGM_RAID6, {O, O, O, O}, DGF_INCONSISTENT | DGF_RESYNC, DGS_FAILED,
       DGF_INCONSISTENT | DGF_RESYNC},
      {"raid5 inconsistent rescued", DGM_RAID5, {O, O, O}, DGF_INCONSISTENT | DGF_RESCUE,
       DGS_RESCUE, DGF_INCONSISTENT | DGF_RESCUE},
  };
  for (const auto& c : cases) {
    DriveGroupStateInput input;
    input.dg_id = 1;
    input.mode = c.mode;
    input.parity_count = parity_of(c.mode);
    input.flags = c.flags;
    input.members = c.members;
    // Each case runs from an unknown stored state and from an optimal one. Both must give the same
    // result, so the derivation uses only mode, flags and members.
    for (const std::int32_t stored : {DGS_UNKNOWN, DGS_OPTIMAL}) {
      input.state = stored;
      const auto result = UpdateState(input);
      EXPECT_EQ(result.state, c.want_state) << c.what << " (stored " << stored << ")";
      EXPECT_EQ(result.flags, c.want_flags) << c.what << " (stored " << stored << ")";
    }
  }
}

TEST(DriveGroupState, UndefinedInputsKeepTheStoredStateAndFlags) {
  test::LogCapture logs;
  // Fields in order: group id 2, mode 7, no parity, RESYNC flags, stored DEGRADED state, then the
  // members.
  DriveGroupStateInput unknown_mode{2, 7, 0, DGF_RESYNC, DGS_DEGRADED, {O, L}};
  // An unknown mode logs an error and returns the stored state and flags unchanged.
  auto result = UpdateState(unknown_mode);
  EXPECT_EQ(result.state, DGS_DEGRADED);
  EXPECT_EQ(result.flags, DGF_RESYNC);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Unknown DG2 mode: 7"));

  // A stripe set has nothing to resync.
  DriveGroupStateInput raid0_resync{3, DGM_RAID0, 0, DGF_RESYNC, DGS_RECOVERY, {O, O}};
  // RESYNC on RAID0 is undefined too: the stored state and flag are returned, with an error naming
  // the stored state.
  result = UpdateState(raid0_resync);
  EXPECT_EQ(result.state, DGS_RECOVERY);
  EXPECT_EQ(result.flags, DGF_RESYNC);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Unexpected DG3 state: 2"));
}

class DriveGroupStateEvents : public test::SimMachineTest {
 protected:
  void TearDown() override {
    cleaner_.run();
    SimMachineTest::TearDown();
  }
  std::vector<EventRecord> events() {
    std::vector<EventRecord> out;
    // The event database is a process-wide instance. Listing runs over the whole range, from 0 to
    // the largest 64-bit value.
    auto db = VornaEventDB::GetInstance();
    EXPECT_NE(db, nullptr);
    if (db) {
      EXPECT_EQ(db->ListEvents(0, std::numeric_limits<std::uint64_t>::max(), 0, out), 0);
    }
    return out;
  }

 private:
  test::ProcessCleanerScope cleaner_;
};

TEST_F(DriveGroupStateEvents, EachNewStateRecordsItsEventWithThePreviousStateText) {
  struct Step {
    std::int32_t state;
    std::uint64_t code;
    const char* st_old;
  };
  // Every state once, each after the one before it; the first leaves the
  // unknown state of a new group.
  const Step steps[] = {
      {DGS_OPTIMAL, event_code::kDgStateOptimal, "unknown"},
      {DGS_FAILED, event_code::kDgStateFailed, "optimal"},
      {DGS_OFFLINE, event_code::kDgStateOffline, "failed"},
      {DGS_DEGRADED, event_code::kDgStateDegraded, "offline"},
      {DGS_RESCUE, event_code::kDgStateRescue, "degraded"},
      {DGS_PARTIALLY_DEGRADED, event_code::kDgStatePartiallyDegraded, "rescue"},
      {DGS_RECOVERY, event_code::kDgStateRecovery, "partially degraded"},
      {DGS_INIT, event_code::kDgStateInit, "recovery"},
      {DGS_RESYNC, event_code::kDgStateResync, "init"},
  };
  std::int32_t old_state = DGS_UNKNOWN;
  for (const auto& step : steps) {
    // Each call passes the state from the previous step as the old state, so st_old walks the same
    // chain.
    EXPECT_EQ(RecordDGStateChange(3, old_state, step.state), 0) << step.st_old;
    old_state = step.state;
  }
  // An unchanged state records nothing.
  EXPECT_EQ(RecordDGStateChange(3, DGS_RESYNC, DGS_RESYNC), 0);

  const auto recorded = events();
  // One event per step proves the unchanged call added nothing.
  ASSERT_EQ(recorded.size(), std::size(steps));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].event_type, steps[i].code) << i;
    // Keys must hold exactly the group id as text and the previous state's name.
    EXPECT_EQ(recorded[i].keys, (EventKeys{{"dg_id", "3"}, {"st_old", steps[i].st_old}})) << i;
  }
}

}  // namespace
}  // namespace vorna
