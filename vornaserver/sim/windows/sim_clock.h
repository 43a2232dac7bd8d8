#pragma once

#include <atomic>
#include <chrono>

#include "vornaserver/platform/os/clock.h"

namespace vorna::sim {

// Real time, or virtual time in which every sleep returns at once and moves
// the clock forward by its length, so retry loops run instantly in tests.
class SimClock final : public os::Clock {
 public:
  explicit SimClock(bool virtual_time = false) : virtual_(virtual_time) {}

  void sleep(std::chrono::milliseconds duration) override;
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  // now() in the host's time zone.
  os::SystemTime local_time() override;

  void set_virtual(bool on) { virtual_ = on; }
  bool is_virtual() const { return virtual_; }
  // Moves virtual time forward without a sleep.
  void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }
  // Sum of every sleep asked for, in either mode.
  std::chrono::milliseconds total_slept() const {
    return std::chrono::milliseconds(slept_ms_.load());
  }

 private:
  std::atomic<bool> virtual_;
  std::atomic<std::int64_t> offset_ms_{0};
  std::atomic<std::int64_t> slept_ms_{0};
};

}  // namespace vorna::sim
