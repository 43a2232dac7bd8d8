// The consistency-check requests on an activated service: what the settings
// store and show, which groups a manual task covers, and that only a start
// or stop that changed the task saves and restarts the GPU kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "tests/support/log_capture.h"
#include "tests/support/time_zone.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

constexpr const char* kAnotherTaskRunning = "Failed to start manual CC: Another CC task is running.";
constexpr const char* kNoSuitableDgs = "Failed to start manual CC: No suitable DGs for CC.";
constexpr const char* kNoRunningTask = "Failed to stop current CC: No running CC task.";

class ServiceCcRequests : public test::ServiceMachineTest {
 protected:
  // Activated with the worker stopped, so that the task, the saves and the
  // kicks change only through the requests under test.
  VornaService& activated(bool with_groups = true) {
    if (with_groups) write_two_groups();
    return activated_without_worker();
  }

  std::uint64_t saves() { return config().message().config_epoch(); }
  const CCConfig& stored() { return config().message().cc_conf(); }

  static CCDescribeReply describe(VornaService& s) {
    CCDescribeReply reply;
    EXPECT_TRUE(s.CCDescribe(nullptr, nullptr, &reply).ok());
    EXPECT_EQ(reply.cur_tasks_size(), 1);
    return reply;
  }
  static grpc::Status start(VornaService& s, std::vector<std::uint32_t> ids,
                            CCPolicy policy = vornapi::CCP_NONE) {
    CCStartManualTaskRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    request.set_policy(policy);
    Void reply;
    return s.CCStartManualTask(nullptr, &request, &reply);
  }
  static grpc::Status stop(VornaService& s) {
    Void reply;
    return s.CCStopCurrentTask(nullptr, nullptr, &reply);
  }
  static grpc::Status exclude(VornaService& s, std::vector<std::uint32_t> ids) {
    CCSetExcludedDGsRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    Void reply;
    return s.CCSetExcludedDGs(nullptr, &request, &reply);
  }
  static grpc::Status set_policy(VornaService& s, CCPolicy policy) {
    CCSetPolicyRequest request;
    request.set_policy(policy);
    Void reply;
    return s.CCSetPolicy(nullptr, &request, &reply);
  }
  static grpc::Status set_schedule(VornaService& s, CCScheduleMode mode, std::int64_t base) {
    CCSetScheduleModeRequest request;
    request.set_mode(mode);
    request.set_base_epoch(static_cast<std::uint64_t>(base));
    Void reply;
    return s.CCSetScheduleMode(nullptr, &request, &reply);
  }
};

TEST_F(ServiceCcRequests, BeforeActivationEveryRequestIsRefusedAndNothingChanges) {
  VornaService& s = new_service();
  const std::string before = stored().SerializeAsString();
  const std::vector<std::function<grpc::Status()>> calls = {
      [&] { return set_schedule(s, vornapi::CCS_DAILY, 5); },
      [&] { return set_policy(s, vornapi::CCP_AUTO_FIX); },
      [&] { return exclude(s, {1}); },
      [&] {
        CCDescribeReply reply;
        const grpc::Status status = s.CCDescribe(nullptr, nullptr, &reply);
        EXPECT_EQ(reply.cur_tasks_size(), 0) << "the reply stays untouched";
        return status;
      },
      [&] { return start(s, {}); },
      [&] { return stop(s); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const grpc::Status status = calls[i]();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << i;
    EXPECT_EQ(status.error_message(), kNotActivated) << i;
  }
  EXPECT_EQ(stored().SerializeAsString(), before);
}

TEST_F(ServiceCcRequests, SettersStoreUncheckedValuesSaveAndShowInTheDescription) {
  VornaService& s = activated();
  const std::uint64_t saved = saves();

  ASSERT_TRUE(exclude(s, {3, 1, 3}).ok());
  const auto policy_outside_enum = static_cast<CCPolicy>(7);
  ASSERT_TRUE(set_policy(s, policy_outside_enum).ok());
  ASSERT_TRUE(set_schedule(s, vornapi::CCS_WEEKLY, 1234).ok());
  EXPECT_EQ(saves(), saved + 3) << "every setter saves";

  EXPECT_EQ(std::vector<std::uint32_t>(stored().excluded_dgs().begin(),
                                       stored().excluded_dgs().end()),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(stored().policy(), policy_outside_enum);
  EXPECT_EQ(stored().schedule_mode(), vornapi::CCS_WEEKLY);
  EXPECT_EQ(stored().base_epoch(), 1234u);

  CCDescribeReply reply = describe(s);
  EXPECT_EQ(std::vector<std::uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end()),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(reply.cc_policy(), policy_outside_enum);
  EXPECT_EQ(reply.schedule_mode(), vornapi::CCS_WEEKLY);
  EXPECT_EQ(reply.schedule_base_epoch(), 1234);
  EXPECT_EQ(reply.excluded_dg_uuids_size(), 0);

  // An empty list clears the exclusions.
  ASSERT_TRUE(exclude(s, {}).ok());
  EXPECT_EQ(describe(s).excluded_dgs_size(), 0);
  EXPECT_EQ(stored().excluded_dgs_size(), 0);
}

TEST_F(ServiceCcRequests, DescribeShowsTheNextScheduledStartAsOfTheCall) {
  test::TimeZone utc("UTC");
  VornaService& s = activated(false);
  constexpr std::int64_t kHour = 3600;
  constexpr std::int64_t kDay = 24 * kHour;
  // A pair of readings in the same hour, so the expectation cannot straddle
  // the turn of an hour.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t now = std::time(nullptr);
    const std::int64_t this_hour = now / kHour * kHour;
    struct Row {
      CCScheduleMode mode;
      std::int64_t base;
      std::int64_t next;
    };
    const Row rows[] = {
        {vornapi::CCS_OFF, now + kDay, 0},
        {vornapi::CCS_CONTINUOUSLY, now - kDay, 0},
        {vornapi::CCS_DAILY, now + kDay + 17, now + kDay + 17},
        // Two hours later in the day than now, two days ago: later today.
        {vornapi::CCS_DAILY, now - 2 * kDay + 2 * kHour, this_hour + 2 * kHour},
        // An hour earlier in the day: tomorrow.
        {vornapi::CCS_DAILY, now - 2 * kDay - kHour, this_hour + kDay - kHour},
        {static_cast<CCScheduleMode>(99), now - kDay, -1},
    };
    std::vector<std::int64_t> shown;
    for (const Row& row : rows) {
      ASSERT_TRUE(set_schedule(s, row.mode, row.base).ok());
      shown.push_back(describe(s).next_schedule_epoch());
    }
    if (std::time(nullptr) / kHour * kHour != this_hour) continue;
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], rows[i].next) << i;
    return;
  }
  FAIL() << "two attempts straddled the turn of an hour";
}

TEST_F(ServiceCcRequests, AManualTaskRunsUntilStoppedAndOnlyChangesSaveAndKick) {
  VornaService& s = activated();
  test::LogCapture log;

  // Before any task: one empty task under key 0.
  CCDescribeReply before = describe(s);
  ASSERT_EQ(before.cur_tasks().count(0), 1u);
  EXPECT_FALSE(before.cur_tasks().at(0).running());
  EXPECT_EQ(before.cur_tasks().at(0).sub_tasks_size(), 0);

  ASSERT_TRUE(set_policy(s, vornapi::CCP_AUTO_FIX).ok());
  std::uint64_t saved = saves();
  std::uint64_t kicks = Access::gpu_kicks_made(s);

  // No policy given: the configured one. DG1 is RAID0 and left out.
  // The request saves, and the restarted GPU thread saves once more.
  ASSERT_TRUE(start(s, {}).ok());
  EXPECT_GT(saves(), saved);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  const CCTask running = describe(s).cur_tasks().at(0);
  EXPECT_TRUE(running.running());
  EXPECT_TRUE(running.manual());
  EXPECT_EQ(running.policy(), vornapi::CCP_AUTO_FIX);
  EXPECT_GT(running.started_epoch(), 0);
  ASSERT_EQ(running.sub_tasks_size(), 1);
  EXPECT_EQ(running.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(running.sub_tasks(0).dg_uuid(), 0x4700u);
  EXPECT_EQ(stored().cur_task().sub_tasks(0).dg_uuid(), 0u) << "the uuid is only shown";
  EXPECT_TRUE(stored().cur_task().running());

  // A second start is refused, logged, and leaves the running task alone.
  saved = saves();
  kicks = Access::gpu_kicks_made(s);
  const grpc::Status again = start(s, {0}, vornapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(again.error_message(), kAnotherTaskRunning);
  EXPECT_TRUE(log.contains(spdlog::level::err, kAnotherTaskRunning));
  EXPECT_EQ(describe(s).cur_tasks().at(0).SerializeAsString(), running.SerializeAsString());
  EXPECT_EQ(saves(), saved);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);

  ASSERT_TRUE(stop(s).ok());
  EXPECT_GT(saves(), saved);
  saved = saves();
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  const CCTask stopped = describe(s).cur_tasks().at(0);
  EXPECT_FALSE(stopped.running());
  EXPECT_EQ(stopped.sub_tasks_size(), 0);
  EXPECT_GT(stopped.end_epoch(), 0);
  EXPECT_FALSE(stored().cur_task().running());

  const grpc::Status twice = stop(s);
  EXPECT_EQ(twice.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(twice.error_message(), kNoRunningTask);
  EXPECT_TRUE(log.contains(spdlog::level::err, kNoRunningTask));
  EXPECT_EQ(saves(), saved);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
}

TEST_F(ServiceCcRequests, AManualTaskCoversTheNamedGroupsOrElseTheOnesNotExcluded) {
  VornaService& s = activated();
  test::LogCapture log;
  struct Row {
    std::vector<std::uint32_t> excluded, requested;
    bool starts;  // over DG0, the one group a check can run on
  };
  const Row rows[] = {
      {{}, {}, true},
      {{0}, {}, false},      // DG1 is RAID0
      {{0}, {0}, true},      // named, so taken although excluded
      {{}, {1}, false},      // RAID0 only
      {{}, {7, 9}, false},   // unknown ids are ignored
      {{}, {0, 7, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "excluded " << row.excluded.size() << ", requested "
                                    << row.requested.size());
    ASSERT_TRUE(exclude(s, row.excluded).ok());
    const std::uint64_t saved = saves();
    const std::uint64_t kicks = Access::gpu_kicks_made(s);
    log.clear();
    const grpc::Status status = start(s, row.requested, vornapi::CCP_STOP_ON_ERROR);
    if (!row.starts) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(status.error_message(), kNoSuitableDgs);
      EXPECT_TRUE(log.contains(spdlog::level::err, kNoSuitableDgs));
      EXPECT_FALSE(describe(s).cur_tasks().at(0).running());
      EXPECT_EQ(saves(), saved);
      EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error_message();
    const CCTask task = describe(s).cur_tasks().at(0);
    ASSERT_EQ(task.sub_tasks_size(), 1);
    EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
    EXPECT_EQ(task.policy(), vornapi::CCP_STOP_ON_ERROR);
    ASSERT_TRUE(stop(s).ok());
  }
}

// The GPU finishes a check but the host cannot read its findings (the
// pending flag raised over an empty list): the worker tries a while, then
// ends the check as aborted and says why, and a later check runs to its end.
TEST_F(ServiceCcRequests, ACheckWhoseFindingsCannotBeReadEndsAndALaterOneRuns) {
  VornaService& s = activated();
  test::LogCapture log;
  IPCPage* page = Access::ipc_page(s);
  std::chrono::steady_clock::time_point last_checked{};
  const auto cycle = [&] { Access::run_worker_cycle(s, last_checked); };
  // The GPU reports it has checked the whole of DG0, as its kernels would.
  const auto gpu_at_end = [&] {
    std::lock_guard lock(s.mutex());
    const std::uint64_t end = s.dg_map().at(0)->GetPDSyncSectors();
    shared_store(&page->cc_end, end);
    shared_store(&page->cc_pos, end);
    shared_store(&page->cc_dg_id, std::int16_t{0});
  };
  // Worker cycles until no task runs; false when it still runs after many.
  const auto cycles_until_ended = [&] {
    for (int i = 0; i < 200; ++i) {
      if (!describe(s).cur_tasks().at(0).running()) return true;
      cycle();
    }
    return false;
  };
  const auto events_of = [&](std::uint64_t code) {
    std::vector<EventRecord> all;
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, UINT64_MAX, 0, all), 0);
    return std::count_if(all.begin(), all.end(),
                         [&](const EventRecord& e) { return e.event_type == code; });
  };

  ASSERT_TRUE(start(s, {0}, vornapi::CCP_AUTO_FIX).ok());
  gpu_at_end();
  shared_store(&page->cc_event_pending, std::uint16_t{1});
  ASSERT_TRUE(cycles_until_ended()) << "the check sits at its end";
  const CCTask ended = describe(s).cur_tasks().at(0);
  ASSERT_EQ(ended.sub_tasks_size(), 1);
  EXPECT_TRUE(ended.sub_tasks(0).aborted());
  EXPECT_EQ(events_of(20021), 1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Failed to fetch event list"));
  EXPECT_TRUE(log.mentions("DG0: CC aborted: event list unreadable"));
  EXPECT_EQ(shared_load(&page->cc_event_pending), 0) << "the emptied list let the flag down";
  // The log no longer repeats.
  log.clear();
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_FALSE(log.mentions("Failed to fetch event list"));

  ASSERT_TRUE(start(s, {0}, vornapi::CCP_AUTO_FIX).ok());
  gpu_at_end();
  ASSERT_TRUE(cycles_until_ended());
  const CCTask second = describe(s).cur_tasks().at(0);
  ASSERT_EQ(second.sub_tasks_size(), 1);
  EXPECT_FALSE(second.sub_tasks(0).aborted());
  EXPECT_EQ(events_of(20030), 1);
  s.Stop();
}

// Numbers outside the enumerations are stored and shown as sent, and every
// consumer reads them as a defined value: a mode as no schedule, a policy as
// none (so a start takes the configured policy, or stop-on-error when that
// is unknown too). The group record then tells the GPU a policy it acts on,
// never the 0 that would leave the task running without a check behind it.
TEST_F(ServiceCcRequests, ValuesOutsideTheEnumerationsAreStoredAndRunAsDefinedOnes) {
  VornaService& s = activated();
  const auto mode = [](std::int32_t m) { return static_cast<CCScheduleMode>(m); };
  const auto policy = [](std::int32_t p) { return static_cast<CCPolicy>(p); };
  const std::int64_t ahead = std::time(nullptr) + 86400;
  for (const std::int32_t m : {-1, 536870909}) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(set_schedule(s, mode(m), ahead).ok());
    const CCDescribeReply reply = describe(s);
    EXPECT_EQ(reply.schedule_mode(), m);
    EXPECT_EQ(stored().schedule_mode(), m);
    EXPECT_EQ(reply.next_schedule_epoch(), -1) << "no schedule, although the base lies ahead";
  }

  struct Row {
    std::int32_t configured, requested;
    CCPolicy runs;
  };
  const Row rows[] = {
      {vornapi::CCP_AUTO_FIX, 256, vornapi::CCP_AUTO_FIX},  // 256 is none: the configured one
      {58, vornapi::CCP_NONE, vornapi::CCP_STOP_ON_ERROR},
      {58, 256, vornapi::CCP_STOP_ON_ERROR},
      {256, -3, vornapi::CCP_STOP_ON_ERROR},
      {vornapi::CCP_NONE, vornapi::CCP_NONE, vornapi::CCP_STOP_ON_ERROR},
      {58, vornapi::CCP_AUTO_FIX, vornapi::CCP_AUTO_FIX},
  };
  IPCPage* page = Access::ipc_page(s);
  ASSERT_NE(page, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.configured << " " << row.requested);
    ASSERT_TRUE(set_policy(s, policy(row.configured)).ok());
    EXPECT_EQ(describe(s).cc_policy(), row.configured);
    EXPECT_EQ(stored().policy(), row.configured);
    ASSERT_TRUE(start(s, {0}, policy(row.requested)).ok());
    EXPECT_EQ(describe(s).cur_tasks().at(0).policy(), row.runs);
    // The start restarted the GPU kernels: the record they run on is active.
    EXPECT_EQ(page->active_dg[0].bytes[kDgRecordCcPolicy], row.runs);
    ASSERT_TRUE(stop(s).ok());
  }
}

TEST_F(ServiceCcRequests, WithoutAnyGroupNoTaskStarts) {
  VornaService& s = activated(false);
  const grpc::Status status = start(s, {});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), kNoSuitableDgs);
}

}  // namespace
}  // namespace vorna
