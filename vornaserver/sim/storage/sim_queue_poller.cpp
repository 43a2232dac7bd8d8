#include "vornaserver/sim/storage/sim_queue_poller.h"

#include <chrono>

namespace vorna::sim {
namespace {

// How long an idle pass waits before looking at the doorbells again.
constexpr auto kIdlePause = std::chrono::microseconds(500);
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
  while (!stopping_) {
    lock.unlock();
    const bool worked = pass_();
    const auto now = std::chrono::steady_clock::now();
    if (worked) {
      last_work = now;
    } else if (now - last_work < kBusyWindow) {
      std::this_thread::yield();
    }
    lock.lock();
    if (!worked && now - last_work >= kBusyWindow) {
      wake_.wait_for(lock, kIdlePause, [this] { return stopping_; });
    }
  }
}

}  // namespace vorna::sim
