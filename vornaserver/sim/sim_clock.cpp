/*
 * Lets simulation code sleep either for real or virtually. A virtual sleep only advances
 * offset_ms_, which now and steady_now add to the real clocks, and both modes add to the total
 * slept.
 */
#include "vornaserver/sim/sim_clock.h"

#include <thread>

namespace vorna::sim {

void SimClock::sleep(std::chrono::milliseconds duration) {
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

}  // namespace vorna::sim
