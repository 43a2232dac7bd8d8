// A device that takes a write to its doorbells on the writer's own thread,
// as hardware takes a register write: the writer (the simulated GPU's engine)
// calls it right after the write instead of waking the device's thread.
//
// The call never waits: a pass already running (on the device's own thread
// or another writer's) makes it answer "not served", and the writer then
// wakes the device's thread as it would without a server. Closing waits for
// a call in progress and lets none in after, so whatever the call reaches
// may go once close() returned.
#pragma once

#include <functional>
#include <mutex>

namespace vorna::sim {

class SimDoorbellServer {
 public:
  // One pass over the device's queues; true when it left nothing for the
  // device's own thread to do.
  using Serve = std::function<bool()>;

  explicit SimDoorbellServer(Serve serve) : serve_(std::move(serve)) {}
  SimDoorbellServer(const SimDoorbellServer&) = delete;
  SimDoorbellServer& operator=(const SimDoorbellServer&) = delete;

  // True when the pass ran and left nothing behind.
  bool call();
  void close();

 private:
  std::mutex mutex_;  // held by a call in progress
  bool closed_ = false;
  Serve serve_;
};

}  // namespace vorna::sim
