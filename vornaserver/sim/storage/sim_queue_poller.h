// The thread a device (or the driver on its behalf) serves I/O queues on:
// it runs a pass over the queues again and again, one right after another
// while there is work, and once there has been none for a moment sleeps
// until a doorbell line is bumped (at most half a millisecond at first, up to
// two the longer it stays idle, so a doorbell written without a bump is seen
// too). A pass that did work bumps the GPU's line: its workers wait there for
// member completions.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace vorna::sim {

class QueuePoller {
 public:
  // A pass over the queues; true when it took a command or posted a completion.
  using Pass = std::function<bool()>;

  explicit QueuePoller(Pass pass) : pass_(std::move(pass)) {}
  ~QueuePoller() { stop(); }
  QueuePoller(const QueuePoller&) = delete;
  QueuePoller& operator=(const QueuePoller&) = delete;

  void start();
  // Returns once the thread has ended; the pass is not called again.
  void stop();

 private:
  void run();

  Pass pass_;
  std::mutex mutex_;  // start and stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorna::sim
