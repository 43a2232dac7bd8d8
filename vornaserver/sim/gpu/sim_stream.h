// A stream of the simulated GPU: work runs in order on a thread of its own,
// and the first failure stays with the stream until it is synchronised.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::sim {

class SimStream {
 public:
  using Work = std::function<gpu_rt::Error()>;

  SimStream();
  // Finishes the queued work, then ends the thread.
  ~SimStream();
  SimStream(const SimStream&) = delete;
  SimStream& operator=(const SimStream&) = delete;

  void enqueue(Work work);
  // Waits until every queued piece has run; returns and clears the first failure.
  gpu_rt::Error synchronize();
  // Waits the same way but leaves a failure for the stream's own synchronisation.
  void wait_idle();
  bool idle() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  bool busy_ = false;
  bool closing_ = false;
  gpu_rt::Error failure_ = gpu_rt::err::kSuccess;
  std::thread thread_;
};

}  // namespace vorna::sim
