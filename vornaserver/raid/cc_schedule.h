// When scheduled consistency checks start: the rule the scheduler tests every
// second, and the next start time shown to the administrator. Both read the
// broken-down local time of the host's time zone.
#pragma once

#include <cstdint>

namespace vorna {

// True when a check is due at `now` (seconds since 1970 UTC): never before
// `base_epoch`, and then in the minute the mode picks out of the base time
// (its minute; its minute and hour; also its weekday, or its day of month).
// Off and unknown modes are never due; the continuous mode always is.
bool cc_schedule_due(std::int32_t mode, std::int64_t now, std::int64_t base_epoch);

// What the next start shows when there is none to compute (an unknown mode).
inline constexpr std::int64_t kNoNextStart = -1;

// The next start as shown: 0 for the off and continuous modes, kNoNextStart
// for an unknown mode, `base_epoch` while it lies ahead, otherwise on the full hour: the
// next hour, or the base hour of the next day, weekday or day of month that
// fits. A base day the month lacks moves to the next month that has it.
// The daylight-saving flag of `now` is used for the target as well.
std::int64_t cc_next_start_epoch(std::int32_t mode, std::int64_t now, std::int64_t base_epoch);

}  // namespace vorna
