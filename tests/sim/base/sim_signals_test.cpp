// The event count's wait with a spin: the other side's bump ends it whether
// it comes while the waiter spins or after it went to sleep; without one the
// waiter sleeps out its whole timeout (the spin is part of it, not added);
// and only so many waiters spin at once, the rest sleeping at once.
#include "vornaserver/sim/base/sim_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorna::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SimEventCount, ASpinningWaitEndsAtABumpAndOtherwiseSleepsOutItsTimeout) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds spin;
    std::chrono::nanoseconds bump_after;  // negative: never
  };
  const Case cases[] = {
      {"bump while spinning", 10s, 5s, 2ms},
      {"bump after the spin, while asleep", 10s, 1ms, 30ms},
      {"no bump, spin shorter than the timeout", 40ms, 5ms, -1ns},
      {"no bump, spin longer than the timeout", 20ms, 1s, -1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimEventCount line;
    const std::uint32_t seen = line.value();
    std::thread bumper;
    if (c.bump_after.count() >= 0) {
      bumper = std::thread([&] {
        std::this_thread::sleep_for(c.bump_after);
        line.bump();
      });
    }
    const auto start = Clock::now();
    line.wait(seen, c.timeout, c.spin);
    const auto waited = Clock::now() - start;
    if (bumper.joinable()) bumper.join();
    if (c.bump_after.count() >= 0) {
      EXPECT_NE(line.value(), seen);
      EXPECT_LT(waited, c.timeout);  // seconds against milliseconds: no timing race
    } else {
      EXPECT_GE(waited, c.timeout);
    }
  }
}

TEST(SimEventCount, AWaitOnACountThatMovedReturnsAtOnce) {
  SimEventCount line;
  const std::uint32_t seen = line.value();
  line.bump();
  const auto start = Clock::now();
  line.wait(seen, 10s, 10s);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SimEventCount, WaitersBeyondTheSpinLimitSleepAndAllWakeAtTheBump) {
  // More waiters than may spin: each still returns at the one bump, those
  // without a turn from their sleep.
  SimEventCount line;
  const std::uint32_t seen = line.value();
  const int waiters = sim_spin_limit() + 3;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      line.wait(seen, 30s, 30s);
      woken.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  line.bump();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), waiters);
  EXPECT_LT(Clock::now() - start, 15s);
}

}  // namespace
}  // namespace vorna::sim
