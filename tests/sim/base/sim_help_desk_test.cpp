#include "vornaserver/sim/base/sim_help_desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {
namespace {

// What a job records: how often it ran and on which thread last.
struct Done {
  std::atomic<int> times{0};
  std::atomic<std::thread::id> on{};
};
void record(const void* argument) {
  auto* done = static_cast<Done*>(const_cast<void*>(argument));
  done->on = std::this_thread::get_id();
  ++done->times;
}

// Jobs are handed over only while a helper spins, and every job handed over
// is done once: by a helper, taken back by the giver, or by the last helper
// on its way out.
TEST(SimHelpDesk, EveryJobHandedOverIsDoneOnceAndNoneWaitsWithoutAHelper) {
  SimHelpDesk desk;
  Done a, b, c, d;
  EXPECT_FALSE(desk.offer(&record, &a));  // nobody spins: the giver does it
  EXPECT_FALSE(desk.busy());
  {
    SimHelpDesk::Helper first(desk);
    EXPECT_TRUE(desk.offer(&record, &a));
    EXPECT_TRUE(desk.offer(&record, &b));
    EXPECT_TRUE(desk.busy());
    EXPECT_TRUE(first.help());
    EXPECT_TRUE(desk.take_back());  // the giver, waiting, does one itself
    EXPECT_FALSE(first.help());
    EXPECT_FALSE(desk.take_back());
    EXPECT_EQ(a.times.load(), 1);
    EXPECT_EQ(b.times.load(), 1);
    EXPECT_FALSE(desk.busy());

    {
      SimHelpDesk::Helper second(desk);
      EXPECT_TRUE(desk.offer(&record, &c));
    }
    // Another helper stays: the job waits for it.
    EXPECT_EQ(c.times.load(), 0);
    EXPECT_TRUE(desk.offer(&record, &d));
  }
  // The last helper left: it did what was left first.
  EXPECT_EQ(c.times.load(), 1);
  EXPECT_EQ(d.times.load(), 1);
  EXPECT_FALSE(desk.busy());
  EXPECT_FALSE(desk.take_back());
}

// A thread spinning in a wait does what is handed over meanwhile, and the
// wait still ends at the bump.
TEST(SimHelpDesk, AWaitThatSpinsServesJobsHandedOver) {
  if (sim_spin_limit() == 0) GTEST_SKIP() << "one processor: nobody spins";
  SimEventCount line;
  std::atomic<std::thread::id> waiter{};
  std::thread waiting([&] {
    waiter = std::this_thread::get_id();
    line.wait(line.value(), std::chrono::seconds(30), std::chrono::seconds(30));
  });
  Done done;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sim_help_desk().offer(&record, &done) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  while (done.times.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(done.times.load(), 1);
  EXPECT_EQ(done.on.load(), waiter.load());
  line.bump();
  waiting.join();
}

}  // namespace
}  // namespace vorna::sim
