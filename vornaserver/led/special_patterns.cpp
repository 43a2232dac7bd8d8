/*
 * Builds the fixed eight-tick table that the lighter thread cycles through from a pattern's timed
 * steps.
 */
#include "vornaserver/led/special_patterns.h"

#include <cstddef>

namespace vorna::led {

std::vector<LedTick> expand_special_pattern(const vornapi::LedPatternSteps& steps) {
  constexpr auto kCycle = static_cast<std::size_t>(kTicksPerCycle);
  constexpr auto kTickMs = static_cast<std::uint32_t>(kLedTick.count());
  std::vector<LedTick> ticks;
  for (const auto& step : steps.pattern_steps()) {
    for (std::uint32_t n = step.ms() / kTickMs; n > 0 && ticks.size() < kCycle; --n) {
      ticks.push_back({step.type(), step.stat()});
    }
  }
  const std::size_t given = ticks.size();
  // Example: steps of 250 and 125 ms give A A B, and j = 3..7 copies ticks 0, 1, 2, 0, 1, giving A
  // A B A A B A A.
  for (std::size_t j = given; given > 0 && j < kCycle; ++j) ticks.push_back(ticks[j % given]);
  return ticks;
}

}  // namespace vorna::led
