#include "vornaserver/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vorna {
namespace {

TEST(TaskGroup, EmptyGroupWaitsForNothing) {
  TaskGroup group;
  EXPECT_EQ(group.Wait(), 0);
}

TEST(TaskGroup, WaitYieldsTheLastNonZeroResultInOrderAdded) {
  struct Case {
    std::vector<int> results;  // in the order added
    int expected;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0}, {{0, -5, 0}, -5}, {{-22, -5}, -5}, {{-22, 0}, -22},
      {{7, 0}, 7},    {{-5, 7}, 7},     {{7, -5, 0}, -5},
  };
  for (const auto& c : cases) {
    TaskGroup group;
    for (int value : c.results) group.Run([value] { return value; });
    EXPECT_EQ(group.Wait(), c.expected) << ::testing::PrintToString(c.results);
  }
}

// The order that counts is the order of adding, not of finishing.
TEST(TaskGroup, OrderAddedWinsOverOrderFinished) {
  TaskGroup group;
  std::promise<void> second_done;
  auto second_finished = second_done.get_future();
  group.Run([&] {
    second_finished.wait();
    return -22;  // finishes last
  });
  group.Run([&] {
    second_done.set_value();
    return -5;  // added last
  });
  EXPECT_EQ(group.Wait(), -5);
}

// Each task has its own thread from the moment it is added: tasks that can
// only finish together do finish, and Run does not wait for its task.
TEST(TaskGroup, TasksRunAtOnceAndTogether) {
  constexpr int kTasks = 8;
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.Run([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrived;
      all_arrived.notify_all();
      // Guard against a hang if the tasks were run one by one.
      if (!all_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kTasks; }))
        return -1;
      lock.unlock();
      released.wait();
      return 0;
    });
  }
  {
    // Every task is blocked, and still Run returned for each of them.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(
        all_arrived.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kTasks; }));
  }
  release.set_value();
  EXPECT_EQ(group.Wait(), 0);
}

TEST(TaskGroup, WaitReleasesWhatTasksCapturedAndTheGroupIsReusable) {
  TaskGroup group;
  auto drive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = drive;
  group.Run([drive] { return *drive == 1 ? 0 : -5; });
  drive.reset();
  EXPECT_EQ(group.Wait(), 0);
  EXPECT_TRUE(watch.expired());

  group.Run([] { return -12; });
  EXPECT_EQ(group.Wait(), -12);
  group.Run([] { return 0; });
  EXPECT_EQ(group.Wait(), 0);
}

TEST(TaskGroup, ATaskThatThrowsCountsAsFailed) {
  TaskGroup group;
  group.Run([]() -> int { throw std::runtime_error("boom"); });
  group.Run([] { return 0; });
  EXPECT_EQ(group.Wait(), -5);
}

// Destroying a group that was never waited for joins its threads.
TEST(TaskGroup, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future();
  {
    TaskGroup group;
    group.Run([&] {
      released.wait();
      finished = true;
      return 0;
    });
    release.set_value();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vorna
