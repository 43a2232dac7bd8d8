#pragma once

#include <chrono>

namespace vorna::os {

// Time and sleeps. Every pause of the server goes through here so that retry
// loops run instantly under a virtual clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Wall-clock time (GetSystemTimeAsFileTime / time()).
  virtual std::chrono::system_clock::time_point now() = 0;
  // Monotonic time for intervals (GetTickCount64).
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

}  // namespace vorna::os
