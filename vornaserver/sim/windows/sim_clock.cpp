/*
 * Implements the simulated clock. Every sleep is added to the total, and in virtual mode a sleep
 * moves offset_ms_ forward instead of blocking. now() and steady_now() add that offset to the real
 * clocks, so virtual time still passes with real time and jumps ahead on each sleep or advance().
 */
#include "vornaserver/sim/windows/sim_clock.h"

#include <ctime>
#include <thread>

namespace vorna::sim {

void SimClock::sleep(std::chrono::milliseconds duration) {
  // Negative durations count as zero, so a sleep never moves time backwards.
  if (duration.count() < 0) duration = {};
  slept_ms_ += duration.count();
  if (virtual_) {
    offset_ms_ += duration.count();
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(duration);
  }
}

std::chrono::system_clock::time_point SimClock::now() {
  return std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

std::chrono::steady_clock::time_point SimClock::steady_now() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms_.load());
}

os::SystemTime SimClock::local_time() {
  const auto at = now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  auto field = [](int value) { return static_cast<std::uint16_t>(value); };
  // tm_year counts from 1900 and tm_mon from 0, hence the shifts; milliseconds come from the epoch
  // count, so 1234567 ms gives 567.
  return {field(local.tm_year + 1900), field(local.tm_mon + 1), field(local.tm_wday),
          field(local.tm_mday),        field(local.tm_hour),    field(local.tm_min),
          field(local.tm_sec),         field(static_cast<int>(ms.count() % 1000))};
}

}  // namespace vorna::sim
