/*
 * A bounded byte buffer shared by the two ends of a pipe, guarded by one mutex; every change
 * notifies all waiters, and each rechecks its own condition.
 */
#include "vornaserver/sim/windows/sim_pipe.h"

#include <algorithm>

namespace vorna::sim {

IoResult PipeState::read(void* buffer, DWord length) {
  std::unique_lock lock(mutex_);
  // Blocks until bytes arrive or no writer is left; with zero writers and an empty buffer the read
  // reports a broken pipe.
  changed_.wait(lock, [&] { return !data_.empty() || writers_ == 0; });
  if (data_.empty()) return IoResult::fail(os::err::kBrokenPipe);
  const size_t n = std::min<size_t>(length, data_.size());
  std::copy_n(data_.begin(), n, static_cast<char*>(buffer));
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
  changed_.notify_all();
  return IoResult::ok(static_cast<DWord>(n));
}

IoResult PipeState::write(const void* buffer, DWord length) {
  const char* bytes = static_cast<const char*>(buffer);
  DWord done = 0;
  std::unique_lock lock(mutex_);
  while (done < length) {
    changed_.wait(lock, [&] { return data_.size() < capacity_ || !reader_open_; });
    if (!reader_open_) return IoResult::fail(232);  // ERROR_NO_DATA: the pipe is being closed
    // Each pass fills only the free space: with capacity 4, a 10-byte write goes in as 4, 4 and 2
    // while the reader drains.
    const size_t n = std::min<size_t>(length - done, capacity_ - data_.size());
    data_.insert(data_.end(), bytes + done, bytes + done + n);
    done += static_cast<DWord>(n);
    changed_.notify_all();
  }
  return IoResult::ok(done);
}

void PipeState::add_writer() {
  std::lock_guard lock(mutex_);
  ++writers_;
}

void PipeState::drop_writer() {
  std::lock_guard lock(mutex_);
  --writers_;
  changed_.notify_all();
}

void PipeState::drop_reader() {
  std::lock_guard lock(mutex_);
  reader_open_ = false;
  // Clearing the buffer and the flag wakes any blocked writer, which then fails rather than
  // waiting for space.
  data_.clear();
  changed_.notify_all();
}

}  // namespace vorna::sim
