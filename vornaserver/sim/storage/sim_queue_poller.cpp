#include "vornaserver/sim/storage/sim_queue_poller.h"

#include <algorithm>
#include <chrono>

#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {
namespace {

// How long an idle poller sleeps when nothing wakes it: half a
// millisecond at first, twice as long after each further idle sleep up to the
// longest pause (a bump of its line wakes it at once whatever the pause).
// A machine has a poller for every device, most of them idle most of the
// time, and under a checking tool (ThreadSanitizer) each look costs enough
// that pollers looking 2000 times a second took a tenth of a test's
// processor time.
constexpr auto kIdlePause = std::chrono::microseconds(500);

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
  line_.bump();
  thread_.join();
}

void QueuePoller::run() {
  std::chrono::microseconds pause = kIdlePause;
  while (!stopping_.load()) {
    // Read before the pass: a doorbell rung during the pass cuts the sleep
    // after it short.
    const std::uint32_t seen = line_.value();
    if (pass_()) {
      // Another pass at once; one that finds nothing sleeps at once: a
      // yield loop there only took processor time from the threads that
      // make the work (measured on two cores).
      pause = kIdlePause;
      continue;
    }
    line_.wait(seen, pause);
    pause = std::max(kIdlePause, std::min<std::chrono::microseconds>(pause * 2, longest_idle_pause_));
  }
}

}  // namespace vorna::sim
