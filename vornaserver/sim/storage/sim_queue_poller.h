// The thread a device (or the driver on its behalf) serves I/O queues on:
// it runs a pass over the queues again and again, one right after another
// while there is work, and once a pass finds none sleeps until its own line
// is bumped (the owner has it listen on the device's doorbell page; at most
// half a millisecond at first, up to two (or what the owner says) the longer
// it stays idle, so a doorbell written without a bump is seen too). The pass itself tells the
// waiters of the completion queues it posted to.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {

class QueuePoller {
 public:
  // A pass over the queues; true when it took a command or posted a completion.
  using Pass = std::function<bool()>;

  // How long an idle poller sleeps at most when nothing wakes it.
  static constexpr std::chrono::microseconds kLongestIdlePause{2000};

  explicit QueuePoller(Pass pass, std::chrono::microseconds longest_idle_pause = kLongestIdlePause)
      : pass_(std::move(pass)), longest_idle_pause_(longest_idle_pause) {}
  ~QueuePoller() { stop(); }
  QueuePoller(const QueuePoller&) = delete;
  QueuePoller& operator=(const QueuePoller&) = delete;

  // Bumped when the device's doorbells move.
  SimEventCount& line() { return line_; }

  void start();
  // Returns once the thread has ended; the pass is not called again.
  void stop();

 private:
  void run();

  Pass pass_;
  const std::chrono::microseconds longest_idle_pause_;
  SimEventCount line_;
  std::mutex mutex_;  // start and stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorna::sim
