// Special (blinking) patterns: a pattern given as timed steps is shown by the
// lighter thread as a table of 125 ms ticks, one (indicator, state) pair per
// tick, cycling through 8 ticks.
#pragma once

#include <chrono>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

inline constexpr std::chrono::milliseconds kLedTick{125};
inline constexpr int kTicksPerCycle = 8;
// A pattern read from a LED file lasts at most this long.
inline constexpr int kMaxPatternMs = 1000;

struct LedTick {
  vornapi::LedType type = vornapi::LT_PWR;
  vornapi::LedState state = vornapi::LS_OFF;
  friend bool operator==(const LedTick&, const LedTick&) = default;
};

// Each step gives ms / 125 ticks; a shorter table repeats itself up to 8
// ticks. Only 8 ticks are ever shown, so expansion stops there whatever a
// step's duration says. Steps that all last less than a tick give an empty
// table.
std::vector<LedTick> expand_special_pattern(const vornapi::LedPatternSteps& steps);

}  // namespace vorna::led
