// The worker thread and its steps on a service whose IPC page the test writes
// as the GPU would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "tests/core/worker_service_fixture.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using test::kRaid5Blocks;
using test::kSectors;

// Each TEST_F gets a fresh service, IPC page and configuration from the fixture's SetUp. The
// table-driven cases call TearDown and SetUp themselves so that every row starts clean.
class WorkerTest : public test::WorkerServiceTest {};

TEST_F(WorkerTest, DrivesTheGpuReportsFailedOrMissingAreTakenOutAndSaved) {
  auto first = add_drives(0, 3);
  auto second = add_drives(3, 3);
  auto g0 = add_group(0, DGM_RAID5, kRaid5Blocks, first);
  add_group(1, DGM_RAID5, kRaid5Blocks, second);
  auto loose = add_drive(6);  // in no group: whatever the GPU says is ignored
  gpu_reports(*first[1], PDS_FAILED);
  gpu_reports(*second[1], PDS_MISSING);
  gpu_reports(*loose, PDS_FAILED);
  const auto before = epoch();

  cycle();

  EXPECT_EQ(first[1]->state(), PDS_FAILED);
  EXPECT_EQ(g0->state(), DGS_DEGRADED);
  EXPECT_NE(entry_of(1).flags() & PDF_ERROR, 0u);
  EXPECT_EQ(second[1]->state(), PDS_MISSING);
  EXPECT_EQ(second[1]->hot_removals, 1);
  // Only the missing drive is queued for release after exit; the failed member stays bound to its
  // group.
  EXPECT_EQ(Access::release_after_exit(*service_), std::vector<PhysicalDrivePtr>({second[1]}));
  EXPECT_EQ(loose->state(), PDS_UNCONFIGURED_GOOD);
  // Two drives are taken out and the epoch rises by one for each, yet the restart recorder counts
  // one kick. A single notice covering every kind is seen for the whole cycle.
  EXPECT_EQ(epoch(), before + 2);
  EXPECT_EQ(notices(), std::vector<std::vector<int>>({all_kinds()}));
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(log_.contains(warn, "DG0/PD1(Inst:1) failed reported by GPU"));
  EXPECT_TRUE(log_.contains(warn, "DG1/PD4(Inst:4) missing reported by GPU"));
  EXPECT_TRUE(log_.contains(info, "PD4(Inst:4): hot-removed"));

  // Reported again while already out: nothing more happens.
  gpu_reports(*first[1], PDS_FAILED);
  cycle();
  EXPECT_EQ(epoch(), before + 2);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(WorkerTest, ADriveInstanceOutsideTheGpusTableIsNeverLookedUp) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  // Instance -1 lies before the GPU's state table and instance 40 lies past it, so the worker has
  // to skip both rather than index with them.
  ds[0]->bring_up(-1, kSectors);
  ds[2]->bring_up(40, kSectors);
  // The words an unchecked index would read: in front of the table, and 40
  // entries into it.
  ipc_->current_version = std::uint64_t{PDS_FAILED} << 32;
  ipc_->pd_rebuild_pos[4] = PDS_FAILED;
  const auto before = epoch();

  cycle();

  // Both drives stay online with no save and no restart, so neither planted PDS_FAILED word was
  // read.
  EXPECT_EQ(ds[0]->state(), PDS_ONLINE);
  EXPECT_EQ(ds[2]->state(), PDS_ONLINE);
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(WorkerTest, AFailedHotRemovalChangesNothingAndIsTriedAgain) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  // The removal answer is negative, so WorkerDrive counts the attempt and returns it without
  // calling the base removal.
  ds[2]->removal_answer = -os::kEBUSY;
  gpu_reports(*ds[2], PDS_MISSING);
  const auto before = epoch();

  cycle();
  cycle();

  // Two cycles give two attempts: a refused removal leaves the drive online and unqueued, and the
  // next cycle tries again.
  EXPECT_EQ(ds[2]->hot_removals, 2);
  EXPECT_EQ(ds[2]->state(), PDS_ONLINE);
  EXPECT_TRUE(Access::release_after_exit(*service_).empty());
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(restarts_, 0);
  // The log line carries the removal answer as the raw negative number.
  EXPECT_TRUE(log_.contains(warn, "PD2(Inst:2): hot-remove failed: -16"));
}

// A kind that cannot be hot-removed (a fake drive) is still taken out when
// the GPU finds it gone: offline, so the group shows it degraded and the
// administrator brings it back, instead of the group staying optimal while
// every write leaves the member out.
TEST_F(WorkerTest, AMissingDriveThatCannotBeHotRemovedIsTakenOffline) {
  auto ds = add_drives(0, 3);
  auto group = add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  ds[2]->removal_answer = -os::kENOTSUP;
  gpu_reports(*ds[2], PDS_MISSING);
  const auto before = epoch();

  cycle();

  EXPECT_EQ(ds[2]->hot_removals, 1);
  EXPECT_EQ(ds[2]->state(), PDS_OFFLINE);
  EXPECT_NE(entry_of(2).flags() & PDF_DISABLED, 0u);
  EXPECT_EQ(group->state(), DGS_DEGRADED);
  EXPECT_EQ(Access::release_after_exit(*service_), std::vector<PhysicalDrivePtr>({ds[2]}));
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(log_.contains(warn, "PD2(Inst:2) cannot be hot-removed; mark offline"));

  // Reported again while out: nothing more happens.
  gpu_reports(*ds[2], PDS_MISSING);
  cycle();
  // The later report does not reach hot_removed again, because the drive is already out.
  EXPECT_EQ(ds[2]->hot_removals, 1);
  EXPECT_EQ(epoch(), before + 1);
}

TEST_F(WorkerTest, InitProgressIsFollowedAndItsEndSavedAndAnnounced) {
  auto group = add_group(0, DGM_RAID5, kRaid5Blocks, add_drives(0, 3), DGF_INIT);
  ASSERT_EQ(group->state(), DGS_INIT);
  const auto before = epoch();
  // Discards the notices queued while the drives and group were set up, so the comparisons below
  // see only what the cycles push.
  notices();
  ipc_->cc_dg_id = 0;
  ipc_->cc_pos = 4096;
  ipc_->cc_end = 65536;

  // Progress below cc_end only moves sync_pos and pushes a DG notice; it neither saves nor
  // restarts.
  cycle();
  EXPECT_EQ(group->sync_pos(), 4096u);
  EXPECT_EQ(group->state(), DGS_INIT);
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(notices(), std::vector<std::vector<int>>({{VORNA_DG}}));
  EXPECT_TRUE(log_.contains(debug, "DG0: init 4096/65536"));

  // A pinned sync position stays where it is.
  group->set_resync_restart(true);
  ipc_->cc_pos = 8192;
  cycle();
  EXPECT_EQ(group->sync_pos(), 4096u);
  group->set_resync_restart(false);

  // Reaching cc_end ends init: DGF_INIT is cleared in the group and in the saved entry, with one
  // save, one restart and a notice of every kind.
  ipc_->cc_pos = 65536;
  cycle();
  EXPECT_EQ(group->state(), DGS_OPTIMAL);
  EXPECT_EQ(group->flags() & DGF_INIT, 0u);
  EXPECT_EQ(config_->message().dg_map().at(0).flags() & DGF_INIT, 0u);
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(notices(), std::vector<std::vector<int>>({all_kinds()}));
}

TEST_F(WorkerTest, RebuildProgressMovesTheDriveAndItsEndMakesTheGroupOptimal) {
  auto ds = add_drives(0, 3);
  // Listing member index 2 in rebuilding binds that drive degraded, which is what puts the group
  // in recovery.
  auto group = add_group(0, DGM_RAID5, kRaid5Blocks, ds, 0, {2});
  ASSERT_EQ(group->state(), DGS_RECOVERY);
  const auto before = epoch();
  ipc_->cc_dg_id = 0;
  // cc_dg_id aims the progress at group 0, and the one-entry member list names drive instance 2 as
  // the one being rebuilt.
  ipc_->rebuild_members[0] = 2;
  ipc_->rebuild_member_count = 1;
  ipc_->cc_pos = 500;
  ipc_->cc_end = 1000;

  cycle();
  EXPECT_EQ(ds[2]->rebuild_pos(), 500u);
  EXPECT_EQ(ds[2]->state(), PDS_REBUILD);
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(restarts_, 0);
  EXPECT_TRUE(log_.contains(debug, "PD2: rebuild 500/1000"));

  // At cc_end the drive returns online, the group turns optimal, and the saved entry loses
  // PDF_DEGRADED and has its rebuild position reset to kNoRebuildPos.
  ipc_->cc_pos = 1000;
  cycle();
  EXPECT_EQ(ds[2]->state(), PDS_ONLINE);
  EXPECT_EQ(group->state(), DGS_OPTIMAL);
  EXPECT_EQ(entry_of(2).flags() & PDF_DEGRADED, 0u);
  EXPECT_EQ(entry_of(2).rebuild_pos(), kNoRebuildPos);
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(restarts_, 1);
}

// A negative or zero count reads no member, so drive 1 keeps position 0. A count of 3 reads drive
// 1 and two filler slots, each logged as unknown. Counts of 32 and 100000 both log 31 unknown
// instances, so the count is clamped at 32 slots.
TEST_F(WorkerTest, TheGpusRebuildMemberCountIsKeptInsideItsList) {
  const struct {
    std::int32_t count;
    int unknown_instances;  // error lines expected
    std::uint64_t drive_pos;
  } rows[] = {
      {-5, 0, 0}, {0, 0, 0}, {3, 2, 700}, {32, 31, 700}, {100000, 31, 700},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    // The fixture is rebuilt for every row so that logs, maps and the IPC page from one row don't
    // leak into the next.
    TearDown();
    SetUp();
    auto ds = add_drives(0, 3);
    add_group(0, DGM_RAID5, kRaid5Blocks, ds, 0, {1});
    ipc_->cc_dg_id = 0;
    // Every slot is filled with 0xEE first, which is why each unknown instance is logged as
    // PDInst238.
    std::fill(std::begin(ipc_->rebuild_members), std::end(ipc_->rebuild_members), 0xEE);
    ipc_->rebuild_members[0] = 1;
    ipc_->rebuild_member_count = row.count;
    // Past the list lie these positions: an unchecked count would take their
    // bytes for instances (0 is a member).
    ipc_->cc_pos = 700;
    ipc_->cc_end = 1000;
    log_.clear();

    cycle();

    // A position of 700 shows that member 1 was found in the list and given cc_pos.
    EXPECT_EQ(ds[1]->rebuild_pos(), row.drive_pos);
    int errors = 0;
    for (const auto& line : log_.lines()) {
      if (line.text.find("failed to get rebuild pd") != std::string::npos) {
        EXPECT_EQ(line.text, "PDInst238: failed to get rebuild pd");
        ++errors;
      }
    }
    EXPECT_EQ(errors, row.unknown_instances);
  }
}

// A group in each state, for the idle rule.
struct IdleRow {
  const char* what;
  bool adaptive;
  std::int32_t group_state;  // DGS_UNKNOWN: no group at all
  bool checking;             // the group's active record says a check runs
  bool idle;
};

TEST_F(WorkerTest, GroupsAreIdleUnlessOneIsBusyOrAdaptiveModeIsOff) {
  const IdleRow rows[] = {
      {"no group", true, DGS_UNKNOWN, false, true},
      {"no group, adaptive off", false, DGS_UNKNOWN, false, false},
      {"optimal", true, DGS_OPTIMAL, false, true},
      {"optimal, adaptive off", false, DGS_OPTIMAL, false, false},
      {"degraded", true, DGS_DEGRADED, false, true},
      {"optimal under check", true, DGS_OPTIMAL, true, false},
      {"recovery", true, DGS_RECOVERY, false, false},
      {"init", true, DGS_INIT, false, false},
      {"resync", true, DGS_RESYNC, false, false},
      {"rescue", true, DGS_RESCUE, false, false},
  };
  for (const IdleRow& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    // Sets the service's adaptive flag directly; every row with this flag off expects false
    // whatever the groups are doing.
    Access::adaptive_gpu_kernel(*service_) = row.adaptive;
    // An optimal group ahead of the one under test: the rule looks at all.
    add_group(0, DGM_RAID5, kRaid5Blocks, add_drives(0, 3));
    if (row.group_state != DGS_UNKNOWN) {
      auto ds = add_drives(3, 3);
      std::uint32_t flags = 0;
      std::vector<std::size_t> rebuilding;
      // Each busy state is produced through the group's own derivation: DGF_INIT gives init,
      // DGF_DIRTY gives resync, DGF_RESCUE gives rescue and a rebuilding member gives recovery.
      // Degraded is reached afterwards through fail().
      if (row.group_state == DGS_INIT) flags = DGF_INIT;
      if (row.group_state == DGS_RESYNC) flags = DGF_DIRTY;
      if (row.group_state == DGS_RESCUE) flags = DGF_RESCUE;
      if (row.group_state == DGS_RECOVERY) rebuilding = {0};
      auto group = add_group(1, DGM_RAID5, kRaid5Blocks, ds, flags, rebuilding);
      if (row.group_state == DGS_DEGRADED) fail(*ds[0], *group);
      ASSERT_EQ(group->state(), row.group_state);
      // A nonzero byte at kDgRecordCcPolicy in the group's active record is what marks a check as
      // running.
      ipc_->active_dg[1].bytes[kDgRecordCcPolicy] = row.checking ? 1 : 0;
    } else {
      // Clears every group, including the optimal one just added, so the rule sees an empty map.
      service_->dg_map().clear();
    }
    // With adaptive on, optimal, degraded and empty maps count as idle. Init, resync, rescue,
    // recovery or a running check make the result false.
    EXPECT_EQ(service_->AllDgsIdle(), row.idle);
  }
}

TEST_F(WorkerTest, AdaptiveModeStopsIdleKernelsAndBringsThemBackForWork) {
  const struct {
    const char* what;
    bool adaptive;
    bool exited;
    std::uint64_t work;
    bool checking;
    bool restart;
  } rows[] = {
      {"running, idle, no work: stop them", true, false, 0, false, true},
      {"running, a check runs", true, false, 0, true, false},
      {"running, work", true, false, 1, false, false},
      {"stopped, work: start them", true, true, 1, false, true},
      {"stopped, no work", true, true, 0, false, false},
      {"off: running idle kernels stay", false, false, 0, false, false},
      {"off: stopped with work", false, true, 1, false, false},
  };
  // The group is added once and the service is kept across rows, so each row resets the state it
  // depends on.
  add_group(0, DGM_RAID5, kRaid5Blocks, add_drives(0, 3));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    restarts_ = 0;
    Access::adaptive_gpu_kernel(*service_) = row.adaptive;
    Access::gpu_kernel_exited(*service_) = row.exited;
    // keep_gpu_kernel is set before every cycle so the check below shows whether the cycle cleared
    // it.
    Access::keep_gpu_kernel(*service_) = true;
    shared_store(&ipc_->pending_work, row.work);
    ipc_->active_dg[0].bytes[kDgRecordCcPolicy] = row.checking ? 1 : 0;

    // The recorder counts the kick both when idle kernels are stopped and when stopped kernels are
    // started for work; with adaptive mode off it never fires.
    cycle();

    EXPECT_EQ(restarts_, row.restart ? 1 : 0);
    // Adaptive mode drops the keep-running wish; without it the flag is left alone.
    EXPECT_EQ(Access::keep_gpu_kernel(*service_).load(), !row.adaptive);
  }
}

// Lays down `count` event rows behind the event database's back.
void add_event_rows(int count) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(os::to_host_path(get_event_db_path()).c_str(), &db), SQLITE_OK);
  std::string sql = "BEGIN;";
  for (int i = 0; i < count; ++i) {
    sql +=
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "VALUES (" +
        std::to_string(1000 + i) + ", 10, 0, 10007, '{}');";
  }
  sql += "COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Rows at cycles 8, 0 and 16 trim to 1000 while cycle 7 leaves all 1500, so trimming happens on
// multiples of eight, zero included. A table already at 1000 is left as it is.
TEST_F(WorkerTest, EveryEighthCycleTrimsTheEventTableToTheNewestThousand) {
  const struct {
    std::uint64_t cycle;
    int events;
    int left;
  } rows[] = {
      {7, 1500, 1500},
      {8, 1500, 1000},
      {0, 1001, 1000},
      {16, 1000, 1000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cycle);
    TearDown();
    SetUp();
    auto db = VornaEventDB::GetInstance();
    ASSERT_NE(db, nullptr);
    // The purge has to succeed before the raw rows are laid down.
    ASSERT_EQ(db->PurgeEvents(0, 0), 0);
    add_event_rows(row.events);
    // Hands the live event database to the service; the worker's trim step runs against it.
    Access::event_db(*service_) = db;
    Access::worker_cycles(*service_) = row.cycle;

    cycle();

    EXPECT_EQ(db->CountEvents(), row.left);
  }
}

TEST_F(WorkerTest, DrivesWhoseInternalIoFailedAreTakenOffline) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  auto spare = add_drive(3);
  auto offline = add_drive(4);
  offline->set_marker(PDM_OFFLINE);
  // The mark is set on a group member, on drive 3, which belongs to no group, and on drive 4,
  // which is already marked offline.
  for (const auto& d : {ds[1], spare, offline}) d->mark_internal_io_failed();
  const auto before = epoch();

  cycle();

  // The member and the loose drive both go offline and are queued for release in that order, with
  // one save each (epoch +2) and one restart. Drive 4 is skipped without a log line.
  EXPECT_EQ(ds[1]->state(), PDS_OFFLINE);
  EXPECT_EQ(spare->state(), PDS_OFFLINE);
  EXPECT_NE(entry_of(1).flags() & PDF_DISABLED, 0u);
  EXPECT_EQ(Access::release_after_exit(*service_), std::vector<PhysicalDrivePtr>({ds[1], spare}));
  EXPECT_EQ(epoch(), before + 2);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(log_.contains(err, "Failed to internal IO to PD1; mark offline"));
  EXPECT_TRUE(log_.contains(err, "Failed to internal IO to PD3; mark offline"));
  EXPECT_FALSE(log_.mentions("Failed to internal IO to PD4"));
}

TEST_F(WorkerTest, HealthIsPolledEveryThirtySecondCycleAndAFailingStepLeavesTheOthers) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  ds[0]->smart_throws = true;

  // At cycle 31 no health poll runs, so even the throwing drive is not checked.
  Access::worker_cycles(*service_) = 31;
  cycle();
  EXPECT_EQ(ds[0]->smart_checks, 0);

  ds[2]->mark_internal_io_failed();
  Access::worker_cycles(*service_) = 32;
  // At cycle 32 the poll reaches ds[0] first and throws, so ds[1] and ds[2] go unchecked this
  // cycle; the counts at cycle 64 bear this out.
  cycle();
  // The step stops at the throwing drive; the cycle goes on with the next step.
  EXPECT_TRUE(log_.contains(err, "worker thread: PollPdHealth failed: smart page unreadable"));
  // The internal-I/O step still ran after the health step failed.
  EXPECT_EQ(ds[2]->state(), PDS_OFFLINE);
  EXPECT_EQ(restarts_, 1);

  ds[0]->smart_throws = false;
  ds[2]->smart_changed = true;
  Access::worker_cycles(*service_) = 64;
  // At cycle 64 every drive is polled. ds[2]'s changed health is the cycle's only change, and
  // restarts rise to two.
  cycle();
  EXPECT_EQ(ds[0]->smart_checks, 2);
  EXPECT_EQ(ds[1]->smart_checks, 1);
  EXPECT_EQ(ds[2]->smart_checks, 1);
  EXPECT_EQ(restarts_, 2);
}

// Waits (real time) until `done` holds, at most 10 seconds.
template <class Pred>
bool eventually_holds(Pred done) {
  // Polls every 10 ms for at most 1000 tries, then checks once more so a late success still
  // counts.
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(WorkerTest, ALockHeldByARequestIsWaitedForOnlyAfterThreeSecondsWithoutChecks) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  gpu_reports(*ds[1], PDS_FAILED);
  auto& clock = machine().clock();
  const auto slept_before = clock.total_slept();
  auto slept = [&] { return clock.total_slept() - slept_before; };

  // The test holds the service mutex as a request would, so the worker can only get past it by
  // waiting.
  std::unique_lock request(service_->mutex());
  Access::worker_running(*service_) = true;
  std::thread worker([this] { Access::run_worker_thread(*service_); });

  // Virtual time: the skipped cycles pass at once, until the worker waits.
  ASSERT_TRUE(eventually_holds([&] { return slept() >= std::chrono::seconds(3); }));
  // Two real pauses with no growth in virtual sleep show the worker is now blocked on the lock,
  // not cycling; it must have started waiting within four seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto waited_at = slept();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slept(), waited_at);
  EXPECT_LE(waited_at, std::chrono::seconds(4));
  // The failed report stays unapplied while the lock is held.
  EXPECT_EQ(ds[1]->state(), PDS_ONLINE);

  // Releasing the lock lets the blocked cycle run and apply the report, read under the same mutex.
  request.unlock();
  EXPECT_TRUE(eventually_holds([&] {
    std::lock_guard lock(service_->mutex());
    return ds[1]->state() == PDS_FAILED;
  }));
  // Clearing worker_running ends the loop so join returns.
  Access::worker_running(*service_) = false;
  worker.join();
  EXPECT_GE(restarts_, 1);
  EXPECT_TRUE(log_.contains(info, "worker thread: started"));
}

// A stop that comes while the worker waits for the lock: the worker, once it
// has the lock, finds itself stopped and runs no step on what the stop has
// already taken down.
TEST_F(WorkerTest, ACycleWaitingForTheLockRunsNothingAfterAStop) {
  auto ds = add_drives(0, 3);
  add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  auto& clock = machine().clock();
  const auto slept_before = clock.total_slept();
  auto slept = [&] { return clock.total_slept() - slept_before; };

  std::unique_lock stop(service_->mutex());
  Access::worker_running(*service_) = true;
  std::thread worker([this] { Access::run_worker_thread(*service_); });
  // Past the patience the worker waits for the lock.
  ASSERT_TRUE(eventually_holds([&] { return slept() >= std::chrono::seconds(3); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // What a stop does under the lock, then the GPU's last word on a drive.
  Access::worker_running(*service_) = false;
  gpu_reports(*ds[1], PDS_FAILED);
  stop.unlock();
  worker.join();

  // The drive stays online with no log line and no restart, so no step ran after the worker took
  // the lock.
  EXPECT_EQ(ds[1]->state(), PDS_ONLINE);
  EXPECT_FALSE(log_.contains(warn, "DG0/PD1(Inst:1) failed reported by GPU"));
  EXPECT_EQ(restarts_, 0);
}

TEST_F(WorkerTest, AStopEndsTheWorkersSleepEarly) {
  auto& clock = machine().clock();
  // With the real clock, a full sleep would show up in total_slept.
  clock.set_virtual(false);
  const auto slept_before = clock.total_slept();
  Access::worker_running(*service_) = true;
  std::thread worker([this] { Access::run_worker_thread(*service_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Access::worker_running(*service_) = false;
  worker.join();
  // Less than a second of sleep and a single cycle show the stop cut the sleep short.
  EXPECT_LT(clock.total_slept() - slept_before, std::chrono::seconds(1));
  EXPECT_EQ(Access::worker_cycles(*service_), 1u);
}

}  // namespace
}  // namespace vorna
