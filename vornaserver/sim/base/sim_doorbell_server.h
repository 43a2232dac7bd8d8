// A device that takes a write to its doorbells on the writer's own thread,
// as hardware takes a register write: the writer (the simulated GPU's engine)
// calls it right after the write instead of waking the device's thread.
//
// The call never waits for another ringer: a ring that comes while a call
// serves is taken up by that call, which passes again once its pass ends
// (up to a few times; then the device's own thread is told). A pass of the
// device's own thread in progress makes the pass answer "not served", and
// the writer then wakes the device's thread as it would without a server.
// Closing waits for a call in progress and lets none in after, so whatever
// the call reaches may go once close() returned.
#pragma once

#include <atomic>
#include <cstdint>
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

  // True when the ring was served, or will be by the call in progress;
  // false when the device's own thread has to take it up.
  bool call();
  void close();

 private:
  // Passes one call makes for rings that came during its passes before it
  // leaves the rest to the device's thread.
  static constexpr int kMostPasses = 8;

  std::mutex mutex_;  // held by a call in progress
  bool closed_ = false;
  // Rings not yet taken up by a pass; not 0 while a call serves.
  std::atomic<std::uint32_t> rings_{0};
  Serve serve_;
};

}  // namespace vorna::sim
