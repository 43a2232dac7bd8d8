// The consistency-check manager on a clock of the test's own: scheduled and
// manual starts, the GPU's progress and findings through the IPC page and the
// event list, aborts, stops, and what it keeps in the configuration.
#include "vornaserver/raid/cc_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/notify/recording_listener.h"
#include "tests/raid/cc_groups.h"
#include "tests/support/time_zone.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using namespace vornapi;     // NOLINT: the schema's mode, state and policy names read best bare
using namespace event_code;  // NOLINT
using test::RecordedEvent;

// Wednesday 4 March 2026, 14:30:00 UTC.
constexpr std::int64_t kBase = 1772634600;

EventKeys dg(std::uint32_t id) { return {{"dg_id", std::to_string(id)}}; }

class CcManagerTest : public test::CcGroupsTest {
 protected:
  void SetUp() override {
    CcGroupsTest::SetUp();
    config = std::make_shared<VornaConfig>();
    notifier = std::make_shared<ResourceUpdateNotifier>();
    notifier->AddListener(&listener);
    shared_store(&page->cc_dg_id, std::int16_t{-1});
  }
  void TearDown() override {
    notifier->RemoveListener(&listener);
    CcGroupsTest::TearDown();
  }

  std::shared_ptr<CCManager> make_manager() {
    return std::make_shared<CCManager>(config, notifier, [this] { return clock; });
  }
  // Groups 0 (RAID1), 1 (RAID5) and 3 (RAID6), all optimal, plus a RAID0 group 2.
  void four_groups() {
    dgs[0] = group(0, DGM_RAID1, 2);
    dgs[1] = group(1, DGM_RAID5, 3);
    dgs[2] = group(2, DGM_RAID0, 2);
    dgs[3] = group(3, DGM_RAID6, 4);
  }
  bool step() { return manager->Schedule(dgs, page, gpu); }
  // The GPU at `pos` of `end` on group `dg_id`.
  void gpu_at(std::int16_t dg_id, std::uint64_t pos, std::uint64_t end) {
    shared_store(&page->cc_dg_id, dg_id);
    shared_store(&page->cc_pos, pos);
    shared_store(&page->cc_end, end);
  }
  // The GPU appends entries of `kind` and raises the pending flag.
  void gpu_reports(std::int32_t kind, std::uint32_t entries, std::uint64_t first_block = 0) {
    for (std::uint32_t i = 0; i < entries; ++i) {
      ASSERT_TRUE(sim_gpu().raise_cc_event(kind, first_block + i));
    }
    shared_store(&page->cc_event_pending, std::uint16_t{1});
  }
  std::uint32_t device_event_count() {
    std::uint32_t n;
    std::memcpy(&n, sim_gpu().symbol_memory(gpu_rt::DevSymbol::cc_event_nr), 4);
    return n;
  }
  std::vector<std::uint64_t> codes(const std::vector<RecordedEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // Whether the configuration's copy of the task is the manager's.
  bool task_saved() const {
    return config->message().cc_conf().cur_task().SerializeAsString() ==
           manager->task().SerializeAsString();
  }
  bool cc_marked() {
    ResourceNotifier(*notifier);
    for (const auto& notice : listener.notices()) {
      for (int type : notice) {
        if (type == VORNA_CC) return true;
      }
    }
    return false;
  }

  std::int64_t clock = kBase;
  std::shared_ptr<VornaConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  test::RecordingListener listener;
  std::shared_ptr<CCManager> manager;
  DriveGroupMap dgs;
};

TEST_F(CcManagerTest, TakesItsSettingsAndTaskFromTheConfiguration) {
  auto& conf = *config->message().mutable_cc_conf();
  conf.set_schedule_mode(CCS_WEEKLY);
  conf.set_base_epoch(kBase);
  conf.add_excluded_dgs(3);
  conf.add_excluded_dgs(1);
  auto& saved = *conf.mutable_cur_task();
  saved.set_running(true);
  saved.set_policy(vornapi::CCP_AUTO_FIX);
  saved.set_cur_idx(1);
  saved.add_sub_tasks()->set_dg_id(0);
  auto& second = *saved.add_sub_tasks();
  second.set_dg_id(2);
  second.set_cur_pos(777);

  manager = make_manager();
  EXPECT_EQ(manager->schedule_mode(), CCS_WEEKLY);
  EXPECT_EQ(manager->base_epoch(), kBase);
  EXPECT_EQ(manager->excluded_dgs(), (std::set<std::uint32_t>{1, 3}));
  // A policy of none becomes stop-on-error, in the configuration as well.
  EXPECT_EQ(manager->policy(), vornapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf.policy(), vornapi::CCP_STOP_ON_ERROR);
  // The interrupted task resumes where it was.
  const auto coverage = manager->Coverage();
  ASSERT_TRUE(coverage);
  EXPECT_EQ(coverage->dg_id, 2);
  EXPECT_EQ(coverage->policy, vornapi::CCP_AUTO_FIX);
  EXPECT_EQ(coverage->cur_pos, 777u);

  conf.set_policy(vornapi::CCP_AUTO_FIX);
  EXPECT_EQ(make_manager()->policy(), vornapi::CCP_AUTO_FIX);
}

TEST_F(CcManagerTest, ManualStartsPickTheirGroupsAndPolicy) {
  four_groups();
  manager = make_manager();
  manager->SetExcludedDGs({1});
  manager->SetPolicy(vornapi::CCP_AUTO_FIX);
  new_events();

  // Only a stripe set, or nothing but unknown ids: no group qualifies.
  EXPECT_EQ(manager->StartManualTask({2, 7}, vornapi::CCP_NONE, dgs), -os::kENOENT);
  EXPECT_FALSE(manager->task().running());
  EXPECT_EQ(manager->task().sub_tasks_size(), 0);

  // A list that names an excluded group checks it.
  ASSERT_EQ(manager->StartManualTask({1, 3, 7}, vornapi::CCP_NONE, dgs), 0);
  const CCTask& task = manager->task();
  EXPECT_TRUE(task.running());
  EXPECT_TRUE(task.manual());
  EXPECT_EQ(task.policy(), vornapi::CCP_AUTO_FIX);
  EXPECT_EQ(task.started_epoch(), kBase);
  EXPECT_EQ(task.cur_idx(), 0);
  ASSERT_EQ(task.sub_tasks_size(), 2);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(task.sub_tasks(0).started_epoch(), kBase);
  EXPECT_EQ(task.sub_tasks(0).end_pos(), dgs[1]->GetPDSyncSectors());
  EXPECT_EQ(task.sub_tasks(1).dg_id(), 3u);
  EXPECT_EQ(task.sub_tasks(1).started_epoch(), 0);
  EXPECT_TRUE(task_saved());
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDg12xCcStart, dg(1)}}));

  // A second start while one runs changes nothing.
  const std::string before = task.SerializeAsString();
  EXPECT_EQ(manager->StartManualTask({0}, vornapi::CCP_STOP_ON_ERROR, dgs), -os::kEBUSY);
  EXPECT_EQ(task.SerializeAsString(), before);

  // Without a list the excluded group is left out; the request's policy holds.
  ASSERT_EQ(manager->StopCurrentTask(), 0);
  ASSERT_EQ(manager->StartManualTask({}, vornapi::CCP_STOP_ON_ERROR, dgs), 0);
  ASSERT_EQ(task.sub_tasks_size(), 2);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(1).dg_id(), 3u);
  EXPECT_EQ(task.policy(), vornapi::CCP_STOP_ON_ERROR);
}

TEST_F(CcManagerTest, StopAbortsOnlyTheSubTaskUnderWay) {
  four_groups();
  manager = make_manager();
  EXPECT_EQ(manager->StopCurrentTask(), -os::kENOENT);
  ASSERT_EQ(manager->StartManualTask({}, vornapi::CCP_NONE, dgs), 0);
  clock += 60;
  gpu_at(0, 10, 10);
  ASSERT_TRUE(step());  // group 0 complete, group 1 under way
  new_events();
  clock += 60;
  ASSERT_EQ(manager->StopCurrentTask(), 0);
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDgCcAbortedManually, dg(1)}}));
  EXPECT_FALSE(manager->task().running());
  EXPECT_EQ(manager->task().sub_tasks_size(), 0);
  EXPECT_EQ(manager->task().end_epoch(), kBase + 120);
  EXPECT_TRUE(task_saved());
  EXPECT_FALSE(manager->Coverage());
  EXPECT_EQ(manager->StopCurrentTask(), -os::kENOENT);
}

TEST_F(CcManagerTest, ProgressRunsEachGroupToCompletion) {
  four_groups();
  manager = make_manager();
  manager->SetExcludedDGs({3});
  ASSERT_EQ(manager->StartManualTask({}, vornapi::CCP_NONE, dgs), 0);
  (*config->message().mutable_cc_conf()->mutable_dg_cc_error())[0] = true;
  new_events();

  // The GPU has not picked the check up yet.
  EXPECT_FALSE(step());
  gpu_at(3, 5, 50);  // another group's numbers
  EXPECT_FALSE(step());
  EXPECT_EQ(manager->task().sub_tasks(0).cur_pos(), 0u);

  gpu_at(0, 40, 100);
  EXPECT_FALSE(step());
  EXPECT_EQ(manager->task().sub_tasks(0).cur_pos(), 40u);
  EXPECT_EQ(manager->Coverage()->cur_pos, 40u);
  EXPECT_TRUE(cc_marked());
  EXPECT_TRUE(manager->HasCCError(0));

  clock += 30;
  gpu_at(0, 100, 100);
  EXPECT_TRUE(step());
  EXPECT_FALSE(manager->HasCCError(0));  // a complete check clears the mark
  EXPECT_EQ(manager->task().cur_idx(), 1);
  EXPECT_EQ(manager->task().sub_tasks(0).end_epoch(), kBase + 30);
  EXPECT_FALSE(manager->task().sub_tasks(0).aborted());
  EXPECT_EQ(manager->task().sub_tasks(1).started_epoch(), kBase + 30);
  EXPECT_EQ(manager->Coverage()->dg_id, 1);
  EXPECT_TRUE(task_saved());

  // The old group's final numbers stay until the GPU takes the next one up.
  EXPECT_FALSE(step());
  clock += 30;
  gpu_at(1, 7, 7);
  EXPECT_TRUE(step());
  EXPECT_FALSE(manager->task().running());
  EXPECT_EQ(manager->task().end_epoch(), kBase + 60);
  EXPECT_TRUE(task_saved());
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDg12xCcCompleted, dg(0)},
                                                      {kDg12xCcStart, dg(1)},
                                                      {kDg12xCcCompleted, dg(1)}}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "CC task finished"));
}

TEST_F(CcManagerTest, GroupsThatLeaveOrDegradeAreSkipped) {
  dgs[0] = group(0, DGM_RAID1, 2);
  dgs[1] = group(1, DGM_RAID5, 3);
  dgs[2] = group(2, DGM_RAID6, 4);
  dgs[3] = group(3, DGM_RAID1, 2);
  manager = make_manager();
  ASSERT_EQ(manager->StartManualTask({}, vornapi::CCP_NONE, dgs), 0);

  // The group under check degrades: its sub-task ends, the next one starts.
  dgs[0] = group(0, DGM_RAID5, 3, 1);
  ASSERT_EQ(dgs[0]->state(), DGS_DEGRADED);
  // The one after that is gone by the time its turn comes, and the next is degraded.
  dgs.erase(1);
  dgs[2] = group(2, DGM_RAID6, 4, 2);
  ASSERT_EQ(dgs[2]->state(), DGS_DEGRADED);
  new_events();
  EXPECT_TRUE(step());
  EventKeys degraded0 = dg(0);
  degraded0["dg_st"] = "degraded";
  EventKeys degraded2 = dg(2);
  degraded2["dg_st"] = "degraded";
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDgCcAbortedDgInactive, degraded0},
                                                      {kDg12xCcStart, dg(1)},
                                                      {kDgCcAbortedDgDeletion, dg(1)},
                                                      {kDg12xCcStart, dg(2)},
                                                      {kDgCcAbortedDgInactive, degraded2},
                                                      {kDg12xCcStart, dg(3)}}));
  EXPECT_EQ(manager->task().cur_idx(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager->task().sub_tasks(i).aborted());

  // A partially degraded group is still checked; the last one is deleted.
  dgs[3] = group(3, DGM_RAID6, 4, 1);
  ASSERT_EQ(dgs[3]->state(), DGS_PARTIALLY_DEGRADED);
  new_events();
  EXPECT_FALSE(step());
  dgs.erase(3);
  EXPECT_TRUE(step());
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDgCcAbortedDgDeletion, dg(3)}}));
  EXPECT_FALSE(manager->task().running());
}

TEST_F(CcManagerTest, FindingsBecomeEventsAndEndTheCheckWhenTheyMust) {
  four_groups();
  ASSERT_NE(add_vd(*dgs[0], 0, 1000), nullptr);
  manager = make_manager();
  ASSERT_EQ(manager->StartManualTask({0, 1, 3}, vornapi::CCP_AUTO_FIX, dgs), 0);
  gpu_at(0, 1, 100);
  new_events();

  // Repairs are recorded and counted, and the check goes on.
  gpu_reports(CCE_REPAIRED, 2, 999);  // the drive's last block, then none
  EXPECT_FALSE(step());
  EXPECT_EQ(codes(new_events()), (std::vector<std::uint64_t>{kVd12xInconsistFixed,
                                                             kDg12xInconsistFixed}));
  EXPECT_EQ(manager->task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_EQ(device_event_count(), 0u);
  EXPECT_EQ(shared_load(&page->cc_event_pending), 0);
  EXPECT_EQ(manager->task().sub_tasks(0).cur_pos(), 1u);  // progress in the same step

  // 64 entries in all keep it running; the 65th ends it.
  gpu_reports(CCE_REPAIRED, 62, 5000);
  EXPECT_FALSE(step());
  EXPECT_TRUE(manager->task().running());
  EXPECT_EQ(manager->task().cur_idx(), 0);
  new_events();
  gpu_reports(CCE_FORCE_RESYNCED, 1, 6000);
  EXPECT_TRUE(step());
  EXPECT_EQ(codes(new_events()), (std::vector<std::uint64_t>{kDg12xInconsistFixed,
                                                             kDgCcAbortedInconsist,
                                                             kDg12xCcStart}));
  EXPECT_TRUE(manager->task().sub_tasks(0).aborted());
  EXPECT_EQ(manager->task().sub_tasks(0).nr_cc_errors(), 65u);
  EXPECT_TRUE(manager->HasCCError(0));
  EXPECT_EQ(manager->task().cur_idx(), 1);

  // An inconsistency left unfixed ends the group's check at once.
  gpu_at(1, 3, 100);
  gpu_reports(CCE_REPAIRED, 1, 1);
  gpu_reports(CCE_FOUND_INCONSISTENT, 1, 2);
  EXPECT_TRUE(step());
  EXPECT_EQ(codes(new_events()),
            (std::vector<std::uint64_t>{kDg12xInconsistFixed, kDg12xInconsistFound,
                                        kDgCcAbortedStopOnError, kDg12xCcStart}));
  EXPECT_TRUE(manager->HasCCError(1));
  EXPECT_EQ(manager->Coverage()->dg_id, 3);
  EXPECT_EQ(device_event_count(), 0u);
}

TEST_F(CcManagerTest, AnUnreadableListIsKeptForTheNextStep) {
  four_groups();
  manager = make_manager();
  ASSERT_EQ(manager->StartManualTask({0}, vornapi::CCP_NONE, dgs), 0);
  gpu_at(0, 20, 100);
  shared_store(&page->cc_event_pending, std::uint16_t{1});  // raised over an empty list
  EXPECT_FALSE(step());
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Failed to fetch event list"));
  EXPECT_EQ(shared_load(&page->cc_event_pending), 1);
  EXPECT_EQ(manager->task().sub_tasks(0).cur_pos(), 20u);

  new_events();
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_REPAIRED, 4));
  EXPECT_FALSE(step());
  EXPECT_EQ(codes(new_events()), (std::vector<std::uint64_t>{kDg12xInconsistFixed}));
  EXPECT_EQ(shared_load(&page->cc_event_pending), 0);

  // Findings for a group other than the one under check wait.
  gpu_at(1, 0, 100);
  gpu_reports(CCE_REPAIRED, 1);
  EXPECT_FALSE(step());
  EXPECT_TRUE(new_events().empty());
  EXPECT_EQ(device_event_count(), 1u);
}

// Findings still waiting when the GPU reports its end belong to this check:
// one the host cannot read yet holds the completion back instead of being
// dropped (and later taken for the next check's).
TEST_F(CcManagerTest, FindingsWaitingAtTheEndAreTakenBeforeItCompletes) {
  four_groups();
  manager = make_manager();
  ASSERT_EQ(manager->StartManualTask({0}, vornapi::CCP_AUTO_FIX, dgs), 0);
  new_events();
  gpu_at(0, 100, 100);
  gpu_reports(CCE_REPAIRED, 1, 7);
  sim_gpu().faults().fail(sim::GpuCall::kStreamCreate, gpu_rt::err::kMemoryAllocation, 2);
  EXPECT_FALSE(step());
  EXPECT_TRUE(manager->task().running());
  EXPECT_TRUE(new_events().empty());
  EXPECT_EQ(shared_load(&page->cc_event_pending), 1);

  EXPECT_TRUE(step());
  EXPECT_EQ(codes(new_events()),
            (std::vector<std::uint64_t>{kDg12xInconsistFixed, kDg12xCcCompleted}));
  EXPECT_FALSE(manager->task().running());
  EXPECT_FALSE(manager->task().sub_tasks(0).aborted());
  EXPECT_EQ(manager->task().sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_EQ(device_event_count(), 0u);
}

// Findings the host cannot take are waited for a while only: a list that
// stays unreadable (a copy that keeps failing, or a flag raised over an
// empty list) ends the group's check as aborted, with the group marked, and
// the next group's check starts. Before that, the check stays where it is.
TEST_F(CcManagerTest, AListThatStaysUnreadableEndsTheCheckAndTheNextOneRuns) {
  struct Case {
    const char* what;
    std::uint64_t pos;  // where the GPU's check stands
    bool copies_fail;
    bool flag_lowered;  // the emptied list lets the flag down
  };
  const Case cases[] = {
      {"at its end, the flag over an empty list", 100, false, true},
      {"midway, every copy failing", 40, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    four_groups();
    manager = make_manager();
    manager->ClearCCError(0);
    ASSERT_EQ(manager->StartManualTask({0, 1}, vornapi::CCP_AUTO_FIX, dgs), 0);
    gpu_at(0, c.pos, 100);
    shared_store(&page->cc_event_pending, std::uint16_t{1});
    if (c.copies_fail) {
      sim_gpu().faults().fail(sim::GpuCall::kStreamCreate, gpu_rt::err::kMemoryAllocation,
                              sim::kAlways);
    }
    new_events();
    log.clear();

    int steps = 0;
    while (manager->task().cur_idx() == 0 && steps < 1000) {
      ASSERT_FALSE(manager->task().sub_tasks(0).aborted());
      ++steps;
      if (step()) break;
    }
    EXPECT_LT(steps, 1000) << "the check waits for ever";
    EXPECT_GT(steps, 1) << "one failed read is tried again";
    const auto& first = manager->task().sub_tasks(0);
    EXPECT_TRUE(first.aborted());
    EXPECT_NE(first.end_epoch(), 0);
    EXPECT_TRUE(manager->HasCCError(0));
    EXPECT_EQ(codes(new_events()), (std::vector<std::uint64_t>{kDgCcAbortedStopOnError,
                                                               kDg12xCcStart}));
    EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Failed to fetch event list"));
    EXPECT_TRUE(log.mentions("DG0: CC aborted: event list unreadable"));
    EXPECT_TRUE(task_saved());
    EXPECT_EQ(shared_load(&page->cc_event_pending), c.flag_lowered ? 0 : 1);

    // The next group's check runs and completes.
    sim_gpu().faults().clear();
    shared_store(&page->cc_event_pending, std::uint16_t{0});
    EXPECT_TRUE(manager->task().running());
    EXPECT_EQ(manager->Coverage()->dg_id, 1);
    gpu_at(1, 100, 100);
    EXPECT_TRUE(step());
    EXPECT_EQ(codes(new_events()), (std::vector<std::uint64_t>{kDg12xCcCompleted}));
    EXPECT_FALSE(manager->task().running());
    EXPECT_FALSE(manager->task().sub_tasks(1).aborted());
  }
}

TEST_F(CcManagerTest, TheScheduleStartsTasksInItsMinute) {
  test::TimeZone utc("UTC0");
  four_groups();
  manager = make_manager();
  manager->SetExcludedDGs({0});
  manager->SetPolicy(vornapi::CCP_AUTO_FIX);

  manager->SetScheduleMode(CCS_DAILY, kBase);
  clock = kBase - 1;
  EXPECT_FALSE(step());
  clock = kBase + 86400 - 60;  // 14:29 the next day
  EXPECT_FALSE(step());
  clock = kBase + 86400 + 59;
  DriveGroupMap none;
  EXPECT_FALSE(manager->Schedule(none, page, gpu));
  new_events();
  EXPECT_TRUE(step());
  EXPECT_TRUE(manager->task().running());
  EXPECT_FALSE(manager->task().manual());
  EXPECT_EQ(manager->task().policy(), vornapi::CCP_AUTO_FIX);
  ASSERT_EQ(manager->task().sub_tasks_size(), 2);  // not the excluded group, nor RAID0
  EXPECT_EQ(manager->task().sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(manager->task().sub_tasks(1).dg_id(), 3u);
  EXPECT_EQ(new_events(), (std::vector<RecordedEvent>{{kDg12xCcStart, dg(1)}}));
  EXPECT_TRUE(task_saved());
  EXPECT_EQ(config->message().cc_conf().schedule_mode(), CCS_DAILY);
  EXPECT_EQ(config->message().cc_conf().base_epoch(), static_cast<std::uint64_t>(kBase));

  // Continuously: a new task on the step after the last one ended.
  ASSERT_EQ(manager->StopCurrentTask(), 0);
  manager->SetScheduleMode(CCS_CONTINUOUSLY, kBase);
  clock += 3600;
  EXPECT_TRUE(step());
  EXPECT_EQ(manager->task().started_epoch(), clock);

  // Off, and an hourly schedule whose base lies ahead, start nothing.
  ASSERT_EQ(manager->StopCurrentTask(), 0);
  manager->SetScheduleMode(CCS_OFF, kBase);
  EXPECT_FALSE(step());
  manager->SetScheduleMode(CCS_HOURLY, clock + 7200);
  EXPECT_FALSE(step());
  EXPECT_EQ(manager->GetNextStartEpoch(), clock + 7200);
  EXPECT_FALSE(manager->task().running());
}

// Policies outside the enumeration (or none where a task needs one) never
// reach a group record as a byte that stands for no check: a scheduled start
// and a task restored from an older configuration run with a policy the GPU
// code acts on, while the setting itself keeps the number it was given.
TEST_F(CcManagerTest, ChecksRunWithAPolicyTheGpuActsOn) {
  test::TimeZone utc("UTC0");
  const auto policy = [](std::int32_t p) { return static_cast<CCPolicy>(p); };
  for (const std::int32_t configured : {58, 256, -1, static_cast<std::int32_t>(vornapi::CCP_NONE)}) {
    SCOPED_TRACE(configured);
    manager = make_manager();
    dgs[1] = group(1, DGM_RAID5, 3, 0, MakeCcLink(manager));
    manager->SetPolicy(policy(configured));
    EXPECT_EQ(manager->policy(), configured);
    manager->SetScheduleMode(CCS_CONTINUOUSLY, kBase);
    ASSERT_TRUE(step());
    EXPECT_EQ(manager->task().policy(), vornapi::CCP_STOP_ON_ERROR);
    dgs[1]->Update();
    EXPECT_EQ(page->staged_dg[1].bytes[kDgRecordCcPolicy], vornapi::CCP_STOP_ON_ERROR);
    ASSERT_EQ(manager->StopCurrentTask(), 0);
    manager->SetScheduleMode(CCS_OFF, kBase);
  }

  // A running task saved with policy 256, under a configured auto-fix.
  auto& conf = *config->message().mutable_cc_conf();
  conf.set_policy(vornapi::CCP_AUTO_FIX);
  conf.mutable_cur_task()->set_running(true);
  conf.mutable_cur_task()->set_policy(policy(256));
  conf.mutable_cur_task()->set_cur_idx(0);
  conf.mutable_cur_task()->clear_sub_tasks();
  conf.mutable_cur_task()->add_sub_tasks()->set_dg_id(1);
  manager = make_manager();
  dgs[1] = group(1, DGM_RAID5, 3, 0, MakeCcLink(manager));
  dgs[1]->Update();
  EXPECT_EQ(page->staged_dg[1].bytes[kDgRecordCcPolicy], vornapi::CCP_AUTO_FIX);
}

TEST_F(CcManagerTest, SettingsReachTheConfiguration) {
  manager = make_manager();
  manager->SetExcludedDGs({3, 0, 2});
  manager->SetPolicy(vornapi::CCP_NONE);
  const auto& conf = config->message().cc_conf();
  EXPECT_EQ(std::vector<std::uint32_t>(conf.excluded_dgs().begin(), conf.excluded_dgs().end()),
            (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(conf.policy(), vornapi::CCP_NONE);

  EXPECT_FALSE(manager->HasCCError(2));
  manager->ClearCCError(2);  // the entry is created, as false
  ASSERT_EQ(conf.dg_cc_error().count(2), 1u);
  EXPECT_FALSE(conf.dg_cc_error().at(2));
}

TEST_F(CcManagerTest, TheGroupRecordFollowsTheCheckThroughItsLink) {
  manager = make_manager();
  dgs[1] = group(1, DGM_RAID5, 3, 0, MakeCcLink(manager));
  const std::uint8_t* record = page->staged_dg[1].bytes;
  EXPECT_EQ(record[kDgRecordCcPolicy], 0);

  ASSERT_EQ(manager->StartManualTask({1}, vornapi::CCP_AUTO_FIX, dgs), 0);
  gpu_at(1, 4242, 100000);
  EXPECT_FALSE(step());
  dgs[1]->Update();
  EXPECT_EQ(record[kDgRecordCcPolicy], vornapi::CCP_AUTO_FIX);
  std::uint64_t position;
  std::memcpy(&position, record + kDgRecordPosition, sizeof position);
  EXPECT_EQ(position, 4242u);

  // A background reset clears the group's error mark.
  (*config->message().mutable_cc_conf()->mutable_dg_cc_error())[1] = true;
  dgs[1]->ResetBackgroundState();
  EXPECT_FALSE(manager->HasCCError(1));

  // Once the manager is gone the link answers that nothing runs.
  ASSERT_EQ(manager->StopCurrentTask(), 0);
  ASSERT_EQ(manager->StartManualTask({1}, vornapi::CCP_AUTO_FIX, dgs), 0);
  manager.reset();
  dgs[1]->Update();
  EXPECT_EQ(record[kDgRecordCcPolicy], 0);
}

TEST_F(CcManagerTest, TheInstanceIsMadeOnceFromTheProcessConfiguration) {
  const auto first = CCManager::GetInstance();
  ASSERT_TRUE(first);
  EXPECT_EQ(CCManager::GetInstance(), first);
  EXPECT_EQ(VornaConfig::GetInstance()->message().cc_conf().policy(), vornapi::CCP_STOP_ON_ERROR);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "CCManager initialized"));
}

}  // namespace
}  // namespace vorna
