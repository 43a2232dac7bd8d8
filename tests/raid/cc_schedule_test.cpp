// When scheduled consistency checks start, and the start time shown for the
// next one, on the local wall clock of a fixed time zone.
#include "vornaserver/raid/cc_schedule.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/time_zone.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schedule-mode names read best bare

// Seconds since 1970 of a local wall-clock time.
std::int64_t at(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

class CcScheduleTest : public ::testing::Test {
 protected:
  test::TimeZone zone_{"UTC0"};
  // Wednesday 4 March 2026, 14:30.
  const std::int64_t base = at(2026, 3, 4, 14, 30);
};

TEST_F(CcScheduleTest, ADueMinuteMatchesTheModesFieldsOfTheBaseTime) {
  struct Case {
    const char* what;
    std::int32_t mode;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"nothing before the base time", CCS_CONTINUOUSLY, base - 1, false},
      {"continuously from the base time on", CCS_CONTINUOUSLY, at(2026, 3, 9, 2, 7), true},
      {"off never", CCS_OFF, base, false},
      {"an unknown mode never", 9, base, false},
      {"a negative mode never", -1, base, false},
      {"a large mode never", 536870909, at(2026, 3, 5, 14, 30), false},
      {"hourly at the base minute", CCS_HOURLY, at(2026, 3, 4, 17, 30, 59), true},
      {"hourly not a minute later", CCS_HOURLY, at(2026, 3, 4, 17, 31), false},
      {"daily at the base hour and minute", CCS_DAILY, at(2026, 3, 5, 14, 30), true},
      {"daily not at another hour", CCS_DAILY, at(2026, 3, 5, 15, 30), false},
      {"weekly on the base weekday", CCS_WEEKLY, at(2026, 3, 11, 14, 30), true},
      {"weekly not on another day", CCS_WEEKLY, at(2026, 3, 12, 14, 30), false},
      {"monthly on the base day", CCS_MONTHLY, at(2026, 5, 4, 14, 30), true},
      {"monthly not on the base weekday", CCS_MONTHLY, at(2026, 3, 11, 14, 30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cc_schedule_due(c.mode, c.now, base), c.due);
  }
}

TEST_F(CcScheduleTest, TheShownStartIsTheNextFullBaseHourThatFits) {
  const std::int64_t day31 = at(2026, 1, 31, 14, 30);  // a Saturday
  struct Case {
    const char* what;
    std::int32_t mode;
    std::int64_t base;
    std::int64_t now;
    std::int64_t want;
  };
  const Case cases[] = {
      {"off shows none", CCS_OFF, base, base + 5, 0},
      {"continuously shows none", CCS_CONTINUOUSLY, base, base + 5, 0},
      {"a base ahead is shown as it is", CCS_HOURLY, base, base - 7200, base},
      {"an unknown mode", 9, base, base + 5, -1},
      // Not even a base time ahead: an unknown mode never starts a check.
      {"an unknown mode, its base ahead", -1, base, base - 7200, -1},
      {"a large mode, its base ahead", 536870909, base, base - 7200, -1},
      {"hourly: the next full hour", CCS_HOURLY, base, at(2026, 3, 7, 10, 25), at(2026, 3, 7, 11, 0)},
      {"hourly across midnight", CCS_HOURLY, base, at(2026, 3, 7, 23, 59), at(2026, 3, 8, 0, 0)},
      {"daily before the base hour: today", CCS_DAILY, base, at(2026, 3, 7, 10, 0),
       at(2026, 3, 7, 14, 0)},
      // The shown time is on the full hour, although the start itself comes at 14:30.
      {"daily within the base hour: tomorrow", CCS_DAILY, base, at(2026, 3, 7, 14, 10),
       at(2026, 3, 8, 14, 0)},
      {"weekly, Wednesday before the hour", CCS_WEEKLY, base, at(2026, 3, 11, 9, 0),
       at(2026, 3, 11, 14, 0)},
      {"weekly, Wednesday within the hour", CCS_WEEKLY, base, at(2026, 3, 11, 14, 45),
       at(2026, 3, 18, 14, 0)},
      {"weekly, from a Friday", CCS_WEEKLY, base, at(2026, 3, 6, 9, 0), at(2026, 3, 11, 14, 0)},
      {"weekly, from a Monday", CCS_WEEKLY, base, at(2026, 3, 9, 20, 0), at(2026, 3, 11, 14, 0)},
      {"monthly, day 31 from 5 April skips April", CCS_MONTHLY, day31, at(2026, 4, 5, 8, 0),
       at(2026, 5, 31, 14, 0)},
      {"monthly, 31 January after the hour skips February", CCS_MONTHLY, day31,
       at(2026, 1, 31, 16, 0), at(2026, 3, 31, 14, 0)},
      {"monthly, into the next year", CCS_MONTHLY, base, at(2026, 12, 20, 8, 0),
       at(2027, 1, 4, 14, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cc_next_start_epoch(c.mode, c.now, c.base), c.want);
  }
}

// The shown time keeps the daylight-saving flag of the moment it is asked,
// so across the change it is an hour off the base hour; the start itself
// follows the wall clock.
TEST_F(CcScheduleTest, AcrossADaylightSavingChangeOnlyTheShownTimeIsOff) {
  test::TimeZone central("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::int64_t daily = at(2026, 3, 1, 14, 0);
  const std::int64_t saturday = at(2026, 3, 28, 15, 0);  // the change comes on Sunday 29 March
  EXPECT_EQ(cc_next_start_epoch(CCS_DAILY, saturday, daily), at(2026, 3, 29, 14, 0) + 3600);
  EXPECT_TRUE(cc_schedule_due(CCS_DAILY, at(2026, 3, 29, 14, 0), daily));
}

}  // namespace
}  // namespace vorna
