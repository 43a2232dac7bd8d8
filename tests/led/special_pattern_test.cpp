// Special patterns: the steps a LED file gives, their expansion into the
// 8-tick table, and the lighter thread that shows the table on a slot.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "tests/led/led_machine.h"
#include "tests/support/thread_start_refusal.h"
#include "vornaserver/led/special_pattern_parse.h"
#include "vornaserver/led/special_patterns.h"

namespace vorna {
namespace {

using namespace vornapi;
using led::LedTick;
using spdlog::level::warn;
using test::Writes;

// Builds a steps message from (type, state, milliseconds) triples, keeping their order.
LedPatternSteps steps_of(std::initializer_list<std::tuple<LedType, LedState, std::uint32_t>> list) {
  LedPatternSteps steps;
  for (const auto& [type, state, ms] : list) {
    auto* step = steps.add_pattern_steps();
    step->set_type(type);
    step->set_stat(state);
    step->set_ms(ms);
  }
  return steps;
}

// Expansion splits each step into whole 125 ms ticks, rounding down, and repeats the resulting
// cycle from its first tick until 8 ticks are filled. A cycle with no whole tick gives an empty
// table.
TEST(SpecialPatternExpansion, GivesEightTicksOrNone) {
  const LedTick a_on{LT_ATTN, LS_ON}, p_on{LT_PWR, LS_ON}, p_blink{LT_PWR, LS_BLINK};
  struct Case {
    const char* what;
    LedPatternSteps steps;
    std::vector<LedTick> ticks;
  };
  // Worked cases: 250 ms is 2 ticks and 125 ms is 1, a 3-tick cycle laid out as a a p, a a p, a a.
  // In the partial-tick case, 249 and 130 ms each give one tick, so the table alternates.
  const Case cases[] = {
      {"two halves", steps_of({{LT_ATTN, LS_ON, 500}, {LT_PWR, LS_ON, 500}}),
       {a_on, a_on, a_on, a_on, p_on, p_on, p_on, p_on}},
      {"375 ms repeats from its start", steps_of({{LT_ATTN, LS_ON, 250}, {LT_PWR, LS_BLINK, 125}}),
       {a_on, a_on, p_blink, a_on, a_on, p_blink, a_on, a_on}},
      {"a partial tick counts for nothing", steps_of({{LT_PWR, LS_ON, 249}, {LT_ATTN, LS_ON, 130}}),
       {p_on, a_on, p_on, a_on, p_on, a_on, p_on, a_on}},
      {"an API step of any length stops at 8 ticks",
       steps_of({{LT_PWR, LS_ON, 4000000000u}, {LT_ATTN, LS_ON, 500}}),
       {p_on, p_on, p_on, p_on, p_on, p_on, p_on, p_on}},
      {"no step of a whole tick", steps_of({{LT_PWR, LS_ON, 124}, {LT_ATTN, LS_ON, 0}}), {}},
      {"no steps", steps_of({}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(led::expand_special_pattern(c.steps), c.ticks) << c.what;
  }
}

// The fixture parses YAML into one LedConfig that is kept across calls, so a pattern read earlier
// stays until a later read replaces it.
class SpecialPatternFile : public ::testing::Test {
 protected:
  // The steps stored for `pattern` after reading `yaml`, as (type, state, ms).
  std::vector<std::tuple<int, int, std::uint32_t>> read(const std::string& yaml, LedPattern pattern) {
    led::parse_special_patterns(config, YAML::Load(yaml));
    std::vector<std::tuple<int, int, std::uint32_t>> out;
    const auto it = config.special_pattern().find(pattern);
    // A pattern the file did not store yields an empty list.
    if (it == config.special_pattern().end()) return out;
    for (const auto& s : it->second.pattern_steps()) out.emplace_back(s.type(), s.stat(), s.ms());
    return out;
  }
  LedConfig config;
  test::LogCapture log;
};

TEST_F(SpecialPatternFile, StepsRoundUpToWholeTicks) {
  using Steps = std::vector<std::tuple<int, int, std::uint32_t>>;
  // Durations round up to multiples of 125: 100 becomes 125, 126 becomes 250, and 0 stays 0. Keys
  // and states match in any letter case.
  EXPECT_EQ(read("locate: [{attn: [blink, 100]}, {Pwr: [On, 126]}, {PWR: [off, 0]}]", LP_LOCATE),
            (Steps{{LT_ATTN, LS_BLINK, 125}, {LT_PWR, LS_ON, 250}, {LT_PWR, LS_OFF, 0}}));
  // Any key but the two indicator names drives the attention indicator.
  EXPECT_EQ(read("Failure: [{led: [on, 125]}]", LP_FAILURE), (Steps{{LT_UNKNOWN, LS_ON, 125}}));
  // A name that is no pattern's stands for the normal pattern.
  EXPECT_EQ(read("sparkle: [{pwr: [blink, 1000]}]", LP_NORMAL), (Steps{{LT_PWR, LS_BLINK, 1000}}));
  // None of these inputs draws a warning.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SpecialPatternFile, BrokenPatternIsDroppedAndTheOneBeforeItStays) {
  // A valid locate pattern is stored first. Its serialized bytes are the baseline that each broken
  // file must leave unchanged.
  read("locate: [{attn: [on, 500]}]", LP_LOCATE);
  const auto kept = config.special_pattern().at(LP_LOCATE).SerializeAsString();
  // 500 + 250 + 300 is 1050 ms, over the 1000 ms limit. A third value in a step, two keys in one
  // step, or a step that is a bare list are format errors. Step indices count from 0, so the
  // second step is step1. A negative duration draws the period warning too.
  const std::pair<const char*, const char*> cases[] = {
      {"locate: [{attn: [on, 500]}, {pwr: [on, 250]}, {attn: [on, 300]}]",
       "\"locate\" special pattern period exceed 1000ms"},
      {"locate: [{attn: [on, 500]}, {pwr: [on, 250, 3]}]",
       "Unmatched arg number of \"locate\" special pattern step1"},
      {"locate: [{attn: [on, 500], pwr: [on, 250]}]", "Unknown format of \"locate\" special pattern"},
      {"locate: [[on, 500]]", "Unknown format of \"locate\" special pattern"},
      {"locate: [{pwr: [on, 500]}, {attn: [on, -250]}]", "\"locate\" special pattern period exceed 1000ms"},
  };
  for (const auto& [yaml, warning] : cases) {
    // The log is cleared for each input so each warning is checked against its own file.
    log.clear();
    read(yaml, LP_LOCATE);
    EXPECT_TRUE(log.contains(warn, warning)) << yaml;
    EXPECT_EQ(config.special_pattern().at(LP_LOCATE).SerializeAsString(), kept) << yaml;
  }
  EXPECT_THROW(read("locate: [{pwr: [on, soon]}]", LP_LOCATE), YAML::Exception)
      << "a duration that is no number fails the whole file";
}

class LighterThread : public test::LedMachineTest {
 protected:
  // Builds a configuration that holds only the given special pattern.
  static LedConfig config_with(LedPattern pattern, const LedPatternSteps& steps) {
    LedConfig config;
    (*config.mutable_special_pattern())[pattern] = steps;
    return config;
  }
  // Waits until the slot has at least `count` writes.
  Writes wait_for_writes(std::uint64_t slot, std::size_t count) {
    // Polls every millisecond for up to 10 s and returns whatever has been written, so callers
    // must check the count themselves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writes(slot).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return writes(slot);
  }
};

TEST_F(LighterThread, WritesOneTickEvery125MsThroughTheCycle) {
  // 500 ms of attention then 500 ms of power gives 4 attention ticks followed by 4 power ticks.
  led().SetConfig(config_with(LP_LOCATE, steps_of({{LT_ATTN, LS_ON, 500}, {LT_PWR, LS_ON, 500}})));
  led().AddSlot(test::kPlainSlot, -1);
  // Drops any earlier writes so that only those made after the locate are recorded.
  machine().pci_slots().clear_writes();
  led().LocatePdLed(drive(test::kPlainSlot, PDS_ONLINE));

  // 16 ticks of two writes each: whatever tick the slot joined at, each
  // window of 8 ticks is the cycle, turned.
  const Writes seen = wait_for_writes(test::kPlainSlot, 32);
  ASSERT_GE(seen.size(), 32u);
  // Each tick writes the power byte, then the attention byte. An attention tick is power off 0x03
  // with attention on 0x40. A power tick is power on 0x01 with attention off 0xC0.
  const Writes attention_on{{test::kPowerByte, 1, 0x03}, {test::kAttentionByte, 1, 0x40}};
  const Writes power_on{{test::kPowerByte, 1, 0x01}, {test::kAttentionByte, 1, 0xC0}};
  std::vector<Writes> ticks;
  // Pairs consecutive writes into 16 ticks.
  for (std::size_t i = 0; i + 1 < 32; i += 2) ticks.push_back({seen[i], seen[i + 1]});
  std::size_t start = 0;
  while (start < 8 && !(ticks[start] == attention_on && ticks[(start + 7) % 8] == power_on)) ++start;
  ASSERT_LT(start, 8u) << "no attention run follows a power run";
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    // Phase counts ticks from that start. For example, start 2 makes tick 0 phase 6, a power tick,
    // and tick 2 phase 0, an attention tick.
    const std::size_t phase = (k + 8 - start) % 8;
    EXPECT_EQ(ticks[k], phase < 4 ? attention_on : power_on) << "tick " << k;
  }
  // Destroying the manager stops the lighter thread before the slept time and the final indicators
  // are read.
  manager.reset();
  const auto slept = machine().clock().total_slept().count();
  // 16 ticks at 125 ms need at least 2000 ms of simulated sleep.
  EXPECT_GE(slept, 16 * 125);
  EXPECT_EQ(slept % 125, 0) << "the thread sleeps whole ticks on the machine's clock";
  EXPECT_EQ(indicators(test::kPlainSlot), std::make_pair(3u, 3u)) << "left normal on the way out";
}

TEST_F(LighterThread, AnotherPatternOrRemovalTakesTheSlotBack) {
  led().SetConfig(config_with(LP_LOCATE, steps_of({{LT_PWR, LS_BLINK, 1000}})));
  led().AddSlot(test::kPlainSlot, -1);
  led().LocatePdLed(drive(test::kPlainSlot, PDS_ONLINE));
  // Waits until the lighter has written at least one tick.
  wait_for_writes(test::kPlainSlot, 2);

  // A state change takes the slot away from the locate pattern. The failed pattern, power off and
  // attention on, then stays in place.
  led().SetPdStateLed(drive(test::kPlainSlot, PDS_FAILED));
  machine().pci_slots().clear_writes();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(writes(test::kPlainSlot).empty()) << "the lighter thread let the slot go";
  EXPECT_EQ(indicators(test::kPlainSlot), std::make_pair(3u, 1u));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Unset (0000:00:03.0) LED locate special pettern."));

  led().LocatePdLed(drive(test::kPlainSlot, PDS_ONLINE));
  wait_for_writes(test::kPlainSlot, 2);
  // Removing the drive also stops the lighter from writing to the slot.
  led().RemovePdLed(drive(test::kPlainSlot, PDS_ONLINE));
  machine().pci_slots().clear_writes();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(writes(test::kPlainSlot).empty());
}

TEST_F(LighterThread, PatternWithoutWholeTickIsNotStoredAndNoThreadStarts) {
  // 100 ms rounds down to no whole tick, so the pattern is rejected as soon as the configuration
  // is set.
  led().SetConfig(config_with(LP_LOCATE, steps_of({{LT_PWR, LS_BLINK, 100}})));
  EXPECT_TRUE(log.contains(warn, "\"locate\" special pattern has no step of 125ms or more, ignored"));
  EXPECT_FALSE(log.mentions("LED lighter thread: started"));
  led().AddSlot(test::kPlainSlot, -1);
  led().LocatePdLed(drive(test::kPlainSlot, PDS_ONLINE));
  // Without the special pattern, locate gives the built-in power on and attention off.
  EXPECT_EQ(indicators(test::kPlainSlot), std::make_pair(1u, 3u)) << "the plain locate pattern";
}

// No thread for the lighter: the configuration is taken all the same, the
// pattern stays unlit, and the next configuration starts the thread.
TEST_F(LighterThread, NoThreadLeavesThePatternUnlitUntilTheNextConfiguration) {
  const LedConfig config = config_with(LP_LOCATE, steps_of({{LT_PWR, LS_BLINK, 1000}}));
  {
    // Within this scope the helper refuses thread starts. refused() reporting 1 shows that exactly
    // one start, the lighter's, was refused.
    test::ThreadStartRefusal refusal(pthread_self(), 1);
    led().SetConfig(config);
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_TRUE(log.mentions("LED lighter thread not started: "));
  EXPECT_FALSE(log.mentions("LED lighter thread: started"));

  // With thread starts allowed again, the same configuration now starts the lighter, and locate
  // produces ticks.
  led().SetConfig(config);
  led().AddSlot(test::kPlainSlot, -1);
  led().LocatePdLed(drive(test::kPlainSlot, PDS_ONLINE));
  EXPECT_GE(wait_for_writes(test::kPlainSlot, 2).size(), 2u);
}

TEST_F(LighterThread, NpemSlotShowsThePlainPattern) {
  led().SetConfig(config_with(LP_LOCATE, steps_of({{LT_PWR, LS_BLINK, 1000}})));
  led().AddSlot(test::kNpemSlot, -1);
  led().LocatePdLed(drive(test::kNpemSlot, PDS_ONLINE));
  // The NPEM slot shows 0x09, the plain locate value, even though a special locate pattern is
  // configured.
  EXPECT_EQ(npem_control(test::kNpemSlot), 0x09u);
}

}  // namespace
}  // namespace vorna
