/*
 * Runs a stream's work on one worker thread in the order it was enqueued, with the mutex released
 * while each piece runs. The first failing result is kept until synchronize returns and clears it;
 * wait_idle waits the same way and leaves it.
 */
#include "vornaserver/sim/gpu/sim_stream.h"

namespace vorna::sim {

using namespace gpu_rt;

// thread_ is declared last, so the mutex, queue and flags already exist when run() starts.
SimStream::SimStream() : thread_([this] { run(); }) {}

SimStream::~SimStream() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SimStream::enqueue(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  changed_.notify_all();
}

Error SimStream::synchronize() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  const Error failure = failure_;
  failure_ = err::kSuccess;
  return failure;
}

void SimStream::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

bool SimStream::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && !busy_;
}

void SimStream::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // closing_ alone does not end the loop: queued pieces still run first, so the destructor
    // drains the queue before join returns.
    if (queue_.empty()) return;  // closing, and nothing is left
    Work work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const Error result = work();
    lock.lock();
    busy_ = false;
    if (result != err::kSuccess && failure_ == err::kSuccess) failure_ = result;
    changed_.notify_all();
  }
}

}  // namespace vorna::sim
