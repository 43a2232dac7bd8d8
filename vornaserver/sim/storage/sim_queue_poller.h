// The thread a device (or the driver on its behalf) serves I/O queues on:
// it runs a pass over the queues again and again, one right after another
// while there is work, and looks at the doorbells every half millisecond
// once there has been none for a while, less often (up to every two
// milliseconds) the longer it stays idle.
#pragma once

#include <condition_variable>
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
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorna::sim
