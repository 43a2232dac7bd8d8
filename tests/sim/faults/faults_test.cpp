/*
 * Checks a fault injector. Once armed for a key with a code, a number of uses and an optional
 * number of passes, it answers later calls of that key with the code or with nothing. The tests
 * drive it through take and take_or, which also count every call made. They read its state back
 * through armed and count. Faults armed on one key are used in arming order, kAlways lasts until
 * clear, and an optional match rule lets one armed key cover many calls.
 */
#include "vornaserver/sim/faults/faults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorna::sim {
namespace {

enum class Call { kOpen, kRead };

// The results of `n` calls of `call`: the code, or 0 where the call ran.
std::vector<int> run(Faults<Call, int>& faults, Call call, int n) {
  std::vector<int> out;
  // take_or gives the armed code, or the fallback 0 where the call ran. The calls must be made one
  // after another because each one moves the fault's pass and use counts on.
  for (int i = 0; i < n; ++i) out.push_back(faults.take_or(call, 0));
  return out;
}

TEST(Faults, NextTimesCallsFailThenRun) {
  Faults<Call, int> faults;
  // Arms code 5 for the next two kOpen calls, with no passes first.
  faults.fail(Call::kOpen, 5, 2);
  EXPECT_EQ(run(faults, Call::kRead, 2), (std::vector<int>{0, 0}));  // other call untouched
  EXPECT_EQ(run(faults, Call::kOpen, 4), (std::vector<int>{5, 5, 0, 0}));
  // After its two uses the fault no longer counts as armed.
  EXPECT_FALSE(faults.armed(Call::kOpen));
}

TEST(Faults, AlwaysFailsEveryCallUntilCleared) {
  Faults<Call, int> faults;
  faults.fail(Call::kRead, 31, kAlways);
  EXPECT_EQ(run(faults, Call::kRead, 5), (std::vector<int>(5, 31)));
  faults.clear(Call::kRead);
  EXPECT_EQ(run(faults, Call::kRead, 1), (std::vector<int>{0}));
}

TEST(Faults, AfterLetsCallsPassFirst) {
  Faults<Call, int> faults;
  // Code 2, once, after three passes. Calls 1 to 3 run, call 4 fails and call 5 runs again.
  faults.fail(Call::kOpen, 2, 1, 3);
  EXPECT_EQ(run(faults, Call::kOpen, 5), (std::vector<int>{0, 0, 0, 2, 0}));
}

TEST(Faults, FaultsOnOneCallAnswerInArmingOrder) {
  Faults<Call, int> faults;
  faults.fail(Call::kOpen, 5, 1);
  faults.fail(Call::kOpen, 6, 2, 1);  // counts its `after` only once the first is used up
  // Call 1 spends the first fault's single use. The second fault then lets call 2 pass, fails
  // calls 3 and 4, and call 5 runs.
  EXPECT_EQ(run(faults, Call::kOpen, 5), (std::vector<int>{5, 0, 6, 6, 0}));
}

TEST(Faults, ClearDisarmsEverythingAndCountsStay) {
  Faults<Call, int> faults;
  faults.fail(Call::kOpen, 5, kAlways);
  faults.fail(Call::kRead, 6, 3);
  // This take is counted, so kOpen ends at two calls and kRead at one. clear disarms faults but
  // leaves the counts.
  faults.take(Call::kOpen);
  faults.clear();
  EXPECT_EQ(faults.take(Call::kOpen), std::nullopt);
  EXPECT_EQ(faults.take(Call::kRead), std::nullopt);
  EXPECT_EQ(faults.count(Call::kOpen), 2);
  EXPECT_EQ(faults.count(Call::kRead), 1);
}

TEST(Faults, ZeroOrNegativeTimesOtherThanAlwaysArmNothing) {
  Faults<Call, int> faults;
  faults.fail(Call::kOpen, 5, 0);
  faults.fail(Call::kOpen, 5, -7);
  EXPECT_FALSE(faults.armed(Call::kOpen));
}

TEST(Faults, KeysMayBeTexts) {
  Faults<std::string, int> faults;
  // Armed with the default times. The key is compared as a whole string, so another path is left
  // alone.
  faults.fail("C:\\a.conf", 112);
  EXPECT_EQ(faults.take("C:\\b.conf"), std::nullopt);
  EXPECT_EQ(faults.take("C:\\a.conf"), 112);
}

// A fault armed on a range covers every call made inside it; calls are
// counted as made.
struct Range {
  int from, to;
  bool operator==(const Range&) const = default;
};
struct InRange {
  // Half-open: from is covered and to is not, so {10, 20} covers calls 10 to 19.
  bool operator()(const Range& armed, int made) const { return made >= armed.from && made < armed.to; }
};

TEST(Faults, AMatchRuleLetsOneFaultCoverManyCalls) {
  // The key is a Range, the code an int, a call is an int, and InRange decides whether a call
  // falls under an armed key.
  Faults<Range, int, int, InRange> faults;
  faults.fail({10, 20}, 5, 2);
  EXPECT_EQ(faults.take(9), std::nullopt);
  EXPECT_EQ(faults.take(10), 5);
  EXPECT_EQ(faults.take(20), std::nullopt);
  EXPECT_EQ(faults.take(19), 5);
  // Calls 10 and 19 used up both uses, so 15 lies inside the range yet gets nothing.
  EXPECT_EQ(faults.take(15), std::nullopt);  // used up
  // Counts are kept per call made, not per armed range: only the one take(19) counts for 19.
  EXPECT_EQ(faults.count(19), 1);
  EXPECT_FALSE(faults.armed({10, 20}));
}

}  // namespace
}  // namespace vorna::sim
