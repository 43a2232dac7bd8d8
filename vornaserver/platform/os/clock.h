#pragma once

#include <chrono>
#include <cstdint>

namespace vorna::os {

// SYSTEMTIME: a calendar time broken into its fields.
struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;  // 1 to 12
  std::uint16_t day_of_week = 0;  // 0 is Sunday
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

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
  // The wall-clock time in the machine's time zone (GetLocalTime).
  virtual SystemTime local_time() = 0;
};

}  // namespace vorna::os
