#include "vornaserver/sim/storage/sim_queue_poller.h"

#include <algorithm>
#include <chrono>

#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {
namespace {

// How long an idle poller sleeps when no doorbell wakes it: half a
// millisecond at first, twice as long after each further idle sleep up to the
// longest pause (a bumped doorbell line wakes it at once whatever the pause).
// A machine has a poller for every device, most of them idle most of the
// time, and under a checking tool (ThreadSanitizer) each look costs enough
// that pollers looking 2000 times a second took a tenth of a test's
// processor time.
constexpr auto kIdlePause = std::chrono::microseconds(500);
constexpr auto kLongestIdlePause = std::chrono::milliseconds(2);
// After a pass that did work the passes follow each other without sleeping
// for this long: the next commands come a few microseconds after the last
// completed, sooner than a sleeping thread wakes.
constexpr auto kBusyWindow = std::chrono::microseconds(50);

}  // namespace

void QueuePoller::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void QueuePoller::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  stopping_ = true;
  sim_signals().doorbells.bump();
  thread_.join();
}

void QueuePoller::run() {
  SimEventCount& doorbells = sim_signals().doorbells;
  auto last_work = std::chrono::steady_clock::now();
  std::chrono::microseconds pause = kIdlePause;
  while (!stopping_.load()) {
    // Read before the pass: a bump during the pass cuts the sleep after it short.
    const std::uint32_t seen = doorbells.value();
    const bool worked = pass_();
    const auto now = std::chrono::steady_clock::now();
    if (worked) {
      last_work = now;
      pause = kIdlePause;
      sim_signals().gpu_work.bump();
    } else if (now - last_work < kBusyWindow) {
      std::this_thread::yield();
    } else {
      doorbells.wait(seen, pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, kLongestIdlePause);
    }
  }
}

}  // namespace vorna::sim
