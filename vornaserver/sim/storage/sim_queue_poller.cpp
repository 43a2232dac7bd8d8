#include "vornaserver/sim/storage/sim_queue_poller.h"

#include <algorithm>
#include <chrono>

namespace vorna::sim {
namespace {

// How long an idle pass waits before looking at the doorbells again: half a
// millisecond at first, twice as long after each further idle pass up to the
// longest pause. A machine has a poller for every device, most of them idle
// most of the time, and under a checking tool (ThreadSanitizer) each look
// costs enough that pollers looking 2000 times a second took a tenth of a
// test's processor time.
constexpr auto kIdlePause = std::chrono::microseconds(500);
constexpr auto kLongestIdlePause = std::chrono::milliseconds(2);
// After a pass that did work the passes follow each other without the pause
// for this long: the engine posts a row's member commands one row after
// another, each a few microseconds after the last completed, and a pause
// between them would be added to every row.
constexpr auto kBusyWindow = std::chrono::milliseconds(2);

}  // namespace

void QueuePoller::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void QueuePoller::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QueuePoller::run() {
  std::unique_lock lock(mutex_);
  auto last_work = std::chrono::steady_clock::now();
  std::chrono::microseconds pause = kIdlePause;
  while (!stopping_) {
    lock.unlock();
    const bool worked = pass_();
    const auto now = std::chrono::steady_clock::now();
    if (worked) {
      last_work = now;
      pause = kIdlePause;
    } else if (now - last_work < kBusyWindow) {
      std::this_thread::yield();
    }
    lock.lock();
    if (!worked && now - last_work >= kBusyWindow) {
      wake_.wait_for(lock, pause, [this] { return stopping_; });
      pause = std::min<std::chrono::microseconds>(pause * 2, kLongestIdlePause);
    }
  }
}

}  // namespace vorna::sim
