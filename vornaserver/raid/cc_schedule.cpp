#include "vornaserver/raid/cc_schedule.h"

#include <ctime>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {
namespace {

std::tm local_fields(std::int64_t epoch) {
  const auto seconds = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Months counted from year 0 of a broken-down time; fields that overflow
// (month 12) count on into the next year.
int month_index(const std::tm& t) { return t.tm_year * 12 + t.tm_mon; }

// Converts `wanted` (fields may overflow); when its day does not exist in the
// month asked for, the conversion lands in a later month, and the next month
// is asked for instead.
std::int64_t convert_on_base_day(std::tm wanted) {
  for (int tries = 0; tries < 12; ++tries, ++wanted.tm_mon) {
    std::tm converted = wanted;
    const std::time_t result = std::mktime(&converted);
    if (month_index(converted) <= month_index(wanted)) return static_cast<std::int64_t>(result);
  }
  return kNoNextStart;
}

}  // namespace

bool cc_schedule_due(std::int32_t mode, std::int64_t now, std::int64_t base_epoch) {
  if (now < base_epoch) return false;
  const std::tm n = local_fields(now);
  const std::tm b = local_fields(base_epoch);
  const bool minute = n.tm_min == b.tm_min;
  const bool hour = minute && n.tm_hour == b.tm_hour;
  switch (mode) {
    case vornapi::CCS_CONTINUOUSLY:
      return true;
    case vornapi::CCS_HOURLY:
      return minute;
    case vornapi::CCS_DAILY:
      return hour;
    case vornapi::CCS_WEEKLY:
      return hour && n.tm_wday == b.tm_wday;
    case vornapi::CCS_MONTHLY:
      return hour && n.tm_mday == b.tm_mday;
    default:
      return false;
  }
}

std::int64_t cc_next_start_epoch(std::int32_t mode, std::int64_t now, std::int64_t base_epoch) {
  if (mode == vornapi::CCS_OFF || mode == vornapi::CCS_CONTINUOUSLY) return 0;
  // A mode outside the enumeration never starts a check, so no time is
  // shown for it, not even a base time still ahead.
  if (!vornapi::CCScheduleMode_IsValid(mode)) return kNoNextStart;
  if (now < base_epoch) return base_epoch;
  std::tm next = local_fields(now);
  next.tm_sec = 0;
  next.tm_min = 0;
  const std::tm base = local_fields(base_epoch);
  const bool past_base_hour = next.tm_hour >= base.tm_hour;
  switch (mode) {
    case vornapi::CCS_HOURLY:
      next.tm_hour += 1;
      break;
    case vornapi::CCS_DAILY:
      if (past_base_hour) next.tm_mday += 1;
      next.tm_hour = base.tm_hour;
      break;
    case vornapi::CCS_WEEKLY: {
      const int d = next.tm_wday - base.tm_wday;
      if (d > 0) {
        next.tm_mday += 7 - d;
      } else if (d < 0) {
        next.tm_mday -= d;
      } else if (past_base_hour) {
        next.tm_mday += 7;
      }
      next.tm_hour = base.tm_hour;
      break;
    }
    case vornapi::CCS_MONTHLY:
      if (next.tm_mday > base.tm_mday || (next.tm_mday == base.tm_mday && past_base_hour)) {
        next.tm_mon += 1;
      }
      next.tm_mday = base.tm_mday;
      next.tm_hour = base.tm_hour;
      return convert_on_base_day(next);
    default:
      return kNoNextStart;
  }
  return static_cast<std::int64_t>(std::mktime(&next));
}

}  // namespace vorna
