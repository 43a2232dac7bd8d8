#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

// An anonymous pipe with a bounded buffer: a writer blocks while it is full
// and the reading end is open, as a real pipe does.
class PipeState {
 public:
  explicit PipeState(size_t capacity) : capacity_(capacity) {}
  IoResult read(void* buffer, DWord length);
  IoResult write(const void* buffer, DWord length);
  void add_writer();
  void drop_writer();
  void drop_reader();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> data_;
  size_t capacity_;
  int writers_ = 0;
  bool reader_open_ = true;
};

// Each end holds the pipe; dropping the last reference to an end closes it,
// so a child process that holds the write end keeps the pipe open.
class PipeReadEnd final : public SimObject {
 public:
  explicit PipeReadEnd(std::shared_ptr<PipeState> pipe) : pipe_(std::move(pipe)) {}
  ~PipeReadEnd() override { pipe_->drop_reader(); }
  IoResult read(void* buffer, DWord length, std::optional<std::uint64_t>) override {
    return pipe_->read(buffer, length);
  }

 private:
  std::shared_ptr<PipeState> pipe_;
};

class PipeWriteEnd final : public SimObject {
 public:
  explicit PipeWriteEnd(std::shared_ptr<PipeState> pipe) : pipe_(std::move(pipe)) {
    pipe_->add_writer();
  }
  ~PipeWriteEnd() override { pipe_->drop_writer(); }
  IoResult write(const void* buffer, DWord length, std::optional<std::uint64_t>) override {
    return pipe_->write(buffer, length);
  }

 private:
  std::shared_ptr<PipeState> pipe_;
};

}  // namespace vorna::sim
