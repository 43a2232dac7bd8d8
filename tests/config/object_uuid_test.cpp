/*
 * Tests make_object_uuid against the simulated clock. An identifier holds milliseconds since a
 * local-time origin from bit 22 up, zeros in bits 14 to 21 and the object kind in the low six
 * bits. Successive identifiers must rise by at least one millisecond, even when the clock stands
 * still or goes back.
 */
#include "vornaserver/config/object_uuid.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

std::int64_t ms_since_2021_local(std::chrono::system_clock::time_point now) {
  std::tm t{};
  t.tm_year = 121;
  t.tm_mday = 1;
  t.tm_isdst = 0;
  // mktime reads the fields as local time, with tm_year 121, month 0, day 1 and no daylight
  // saving, giving the origin the high bits count from.
  const auto origin = std::chrono::system_clock::from_time_t(std::mktime(&t));
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count();
}

class ObjectUuid : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    // Identifiers never go back, also across cases: start each case's clock a
    // day past anything an earlier case of this process may have handed out.
    static int cases = 0;
    // The first case moves the clock 366 days ahead, the second 367, and so on.
    machine().clock().advance(std::chrono::hours(24 * (365 + ++cases)));
  }
};

TEST_F(ObjectUuid, LayoutCarriesTimeRandomBitsAndKind) {
  const auto before = ms_since_2021_local(machine().clock().now());
  const std::uint64_t id = make_object_uuid(kObjectVirtualDrive);
  const auto after = ms_since_2021_local(machine().clock().now());

  const auto ms = static_cast<std::int64_t>(id >> 22);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ((id >> 14) & 0xFF, 0u) << "bits 14-21 stay clear";
  EXPECT_EQ(id & 0x3F, 2u);

  // Only the low six bits of the kind are kept, so 0x41 gives 1.
  for (std::uint32_t kind : {0u, 1u, 2u, 0x41u}) EXPECT_EQ(make_object_uuid(kind) & 0x3F, kind & 0x3F);
}

TEST_F(ObjectUuid, ConsecutiveIdsNeverShareAMillisecond) {
  std::uint64_t previous = make_object_uuid(kObjectPhysicalDrive);
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t id = make_object_uuid(kObjectPhysicalDrive);
    EXPECT_GT(id >> 22, previous >> 22);
    previous = id;
  }
}

TEST_F(ObjectUuid, ClockSteppedBackStillGivesIncreasingIds) {
  const std::uint64_t first = make_object_uuid(kObjectDriveGroup);
  machine().clock().advance(std::chrono::milliseconds(-60000));
  const std::uint64_t second = make_object_uuid(kObjectDriveGroup);
  const std::uint64_t third = make_object_uuid(kObjectDriveGroup);
  // After the 60 s step back the clock is behind the last identifier, so each new one takes the
  // previous millisecond plus one.
  EXPECT_EQ(second >> 22, (first >> 22) + 1);
  EXPECT_EQ(third >> 22, (first >> 22) + 2);
}

}  // namespace
}  // namespace vorna
