// A SMART pacer the test drives: the worker waits until the test lets a given
// number of wakes pass, and the test can wait until the worker is parked again
// after exactly that many.
#pragma once

#include <condition_variable>
#include <mutex>

#include "vornaserver/drives/smart_worker.h"

namespace vorna::test {

class GatedPacer final : public SmartPacer {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& stopping) override {
    {
      std::lock_guard g(mutex_);
      worker_cv_ = &cv;
      worker_mutex_ = lock.mutex();
      ++parked_;
    }
    parked_cv_.notify_all();
    cv.wait(lock, [&] {
      std::lock_guard g(mutex_);
      if (stopping()) return true;
      if (allowed_ == 0) return false;
      --allowed_;
      return true;
    });
  }

  // Lets `wakes` more wakes pass, then waits until the worker has parked
  // after the last of them (every read of those rounds is done).
  void pass(int wakes) {
    std::condition_variable* cv = nullptr;
    std::mutex* worker_mutex = nullptr;
    int target = 0;
    {
      // The worker sets both pointers under mutex_ every time it parks.
      std::unique_lock g(mutex_);
      parked_cv_.wait(g, [&] { return worker_cv_ != nullptr; });
      allowed_ += wakes;
      target = parked_ + wakes;
      cv = worker_cv_;
      worker_mutex = worker_mutex_;
    }
    {
      // Taking the worker's mutex orders the notify after its wait began.
      std::lock_guard w(*worker_mutex);
    }
    cv->notify_all();
    std::unique_lock g(mutex_);
    parked_cv_.wait(g, [&] { return parked_ >= target; });
  }

  // Waits until the worker has parked once (its first round is done).
  void wait_parked() {
    std::unique_lock g(mutex_);
    parked_cv_.wait(g, [&] { return parked_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable parked_cv_;
  std::condition_variable* worker_cv_ = nullptr;
  std::mutex* worker_mutex_ = nullptr;
  int parked_ = 0;
  int allowed_ = 0;
};

}  // namespace vorna::test
