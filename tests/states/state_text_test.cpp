/*
 * Tests the text forms of array and drive states in state_text. Each *_str function maps its
 * listed values to fixed text and every other value, including gaps, negatives and the int32
 * extremes, to a fallback. The parse_* functions are checked for exact or case-insensitive
 * matching, for what they return on unknown text, and for leaving their input unchanged. The state
 * predicates are checked over the same probe values. split_string is checked for its tokens, its
 * rule of returning the source whole when no token is found, and its appending to the output.
 */
#include "vornaserver/states/state_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vorna {
namespace {

// Every value of interest: the listed ones, the gaps, neighbours past the ends,
// negatives and the extremes.
std::vector<std::int32_t> probe_values() {
  // -3 to 70 covers every listed value (the highest is 16), the gaps between them and neighbours
  // past both ends; the int32 minimum and maximum are added.
  std::vector<std::int32_t> values;
  for (std::int32_t v = -3; v <= 70; ++v) values.push_back(v);
  values.push_back(std::numeric_limits<std::int32_t>::min());
  values.push_back(std::numeric_limits<std::int32_t>::max());
  return values;
}

// One row per *_str function: the values that have text, and the text every other value must give.
struct TextForm {
  const char* name;
  std::function<std::string(std::int32_t)> form;
  std::map<std::int32_t, std::string> listed;
  std::string fallback;
};

TEST(StateText, EveryValueHasItsTextAndEveryOtherTheFallback) {
  const std::vector<TextForm> forms = {
      {"dg_mode_str", dg_mode_str,
       {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"}, {5, "RAID6"}},
       "UNKNOWN"},
      {"dg_state_str", dg_state_str,
       {{1, "offline"}, {2, "optimal"}, {3, "degraded"}, {4, "partially degraded"},
        {5, "recovery"}, {6, "failed"}, {7, "init"}, {8, "resync"}, {9, "rescue"}},
       "unknown"},
      {"pd_state_str", pd_state_str,
       {{1, "online"}, {3, "failed"}, {4, "offline"}, {5, "rebuild"}, {6, "missing"},
        {7, "unconfigured good"}, {8, "unconfigured bad"}},
       "unknown"},
      {"pd_type_str", pd_type_str,
       {{1, "NVME_PCI"}, {2, "NVME_FABRIC"}, {3, "SCSI"}, {4, "FAKE"}, {5, "GENERIC_BLK"},
        {6, "NVME_FABRIC_NS"}},
       "UNKNOWN"},
      {"rebuild_speed_str", rebuild_speed_str, {{1, "low"}, {4, "normal"}, {16, "high"}},
       "(null)"},
      {"led_pattern_str", led_pattern_str,
       {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"}, {4, "hotspare"},
        {6, "missing"}},
       "unknown"},
      {"led_state_str", led_state_str, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}}, "UNKNOWN"},
      {"led_type_str", led_type_str, {{0, "PWR"}, {1, "ATTN"}}, "UNKNOWN"},
  };
  for (const auto& f : forms) {
    for (std::int32_t value : probe_values()) {
      const auto it = f.listed.find(value);
      // An unlisted value expects the fallback, so gaps such as 2 in pd_state_str or 5 in
      // led_pattern_str are tested to fall through.
      const std::string& expected = it == f.listed.end() ? f.fallback : it->second;
      EXPECT_EQ(f.form(value), expected) << f.name << "(" << value << ")";
    }
  }
}

// Schema values that fall to the fallback on purpose.
TEST(StateText, ValuesWithoutAText) {
  EXPECT_EQ(dg_mode_str(vornapi::DGM_UNKNOWN), "UNKNOWN");
  EXPECT_EQ(dg_state_str(vornapi::DGS_UNKNOWN), "unknown");
  EXPECT_EQ(pd_state_str(vornapi::PDS_FOREIGN), "unknown");
  EXPECT_EQ(pd_type_str(vornapi::PDT_MD_NVME_PCI), "UNKNOWN");
  EXPECT_EQ(rebuild_speed_str(vornapi::RBS_EXTREME), "(null)");
  EXPECT_EQ(led_pattern_str(vornapi::LP_NONE), "unknown");
}

template <typename Result>
struct ParseCase {
  std::string text;
  Result expected;
};

TEST(StateText, ParseSeverityIsExactAndDefaultsToInfo) {
  // Levels are 10 apart, from info at 10 to fatal at 50. Only the exact lowercase names match;
  // other case, a trailing space, a prefix or an unknown name gives 10.
  const std::vector<ParseCase<int>> cases = {
      {"info", 10},    {"warning", 20}, {"error", 30},  {"critical", 40}, {"fatal", 50},
      {"Warning", 10}, {"ERROR", 10},   {"", 10},       {"warn", 10},     {"fatal ", 10},
      {"debug", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_severity(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StateText, ParseLedPatternIgnoresCaseAndNeverGivesNone) {
  // "NONE" in any case parses to LP_NORMAL, as does unknown text, so parsing never yields LP_NONE.
  const std::vector<ParseCase<vornapi::LedPattern>> cases = {
      {"NORMAL", vornapi::LP_NORMAL},     {"failure", vornapi::LP_FAILURE},
      {"Rebuild", vornapi::LP_REBUILD},   {"lOcAtE", vornapi::LP_LOCATE},
      {"hotspare", vornapi::LP_HOTSPARE}, {"MISSING", vornapi::LP_MISSING},
      {"NONE", vornapi::LP_NORMAL},       {"none", vornapi::LP_NORMAL},
      {"", vornapi::LP_NORMAL},           {"locate ", vornapi::LP_NORMAL},
      {"unknown", vornapi::LP_NORMAL},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_led_pattern(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StateText, ParseLedStateKnowsThreeFormsOfEach) {
  // Three spellings are accepted for each: all lowercase, all uppercase, or the first letter
  // capitalised. Mixed forms such as "oN" or "bLink" fall to LS_OFF, as does anything unknown.
  const std::vector<ParseCase<vornapi::LedState>> cases = {
      {"on", vornapi::LS_ON},       {"ON", vornapi::LS_ON},       {"On", vornapi::LS_ON},
      {"oN", vornapi::LS_OFF},      {"blink", vornapi::LS_BLINK}, {"BLINK", vornapi::LS_BLINK},
      {"Blink", vornapi::LS_BLINK}, {"BLINk", vornapi::LS_OFF},   {"bLink", vornapi::LS_OFF},
      {"off", vornapi::LS_OFF},     {"OFF", vornapi::LS_OFF},     {"", vornapi::LS_OFF},
      {"on ", vornapi::LS_OFF},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_led_state(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StateText, ParseLedTypeIgnoresCase) {
  // Both names match in any case; other text, including "power", gives LT_UNKNOWN.
  const std::vector<ParseCase<vornapi::LedType>> cases = {
      {"PWR", vornapi::LT_PWR},        {"pwr", vornapi::LT_PWR},
      {"Pwr", vornapi::LT_PWR},        {"ATTN", vornapi::LT_ATTN},
      {"attn", vornapi::LT_ATTN},      {"aTtN", vornapi::LT_ATTN},
      {"power", vornapi::LT_UNKNOWN},  {"", vornapi::LT_UNKNOWN},
      {"UNKNOWN", vornapi::LT_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_led_type(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StateText, ParsePdMarkerIgnoresCaseAndLeavesTheTextAlone) {
  const std::vector<ParseCase<vornapi::PhysicalDriveMarker>> cases = {
      {"offline", vornapi::PDM_OFFLINE}, {"OFFLINE", vornapi::PDM_OFFLINE},
      {"online", vornapi::PDM_ONLINE},   {"ONLINE", vornapi::PDM_ONLINE},
      {"bad", vornapi::PDM_BAD},         {"Bad", vornapi::PDM_BAD},
      {"good", vornapi::PDM_GOOD},       {"gOoD", vornapi::PDM_GOOD},
      {"unknown", vornapi::PDM_UNKNOWN}, {"", vornapi::PDM_UNKNOWN},
      {"on line", vornapi::PDM_UNKNOWN},
  };
  for (const auto& c : cases) {
    // The second check shows the case folding is not applied to the caller's string.
    const std::string text = c.text;
    EXPECT_EQ(parse_pd_marker(text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(text, c.text);
  }
}

TEST(StateText, ParseRebuildSpeedIgnoresCaseAndKnowsNoExtremeSpeed) {
  // Unknown text gives 0. That includes "extreme", although RBS_EXTREME exists, and "16", although
  // rebuild_speed_str(16) is "high".
  const std::vector<ParseCase<std::int32_t>> cases = {
      {"low", vornapi::RBS_LOW},       {"LOW", vornapi::RBS_LOW},
      {"normal", vornapi::RBS_NORMAL}, {"Normal", vornapi::RBS_NORMAL},
      {"high", vornapi::RBS_HIGH},     {"hIGH", vornapi::RBS_HIGH},
      {"extreme", 0},                  {"(null)", 0},
      {"", 0},                         {"high ", 0},
      {"16", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rebuild_speed(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(StateText, StatePredicatesOverEveryValue) {
  struct Predicate {
    const char* name;
    std::function<bool(std::int32_t)> holds;
    std::vector<std::int32_t> true_for;
  };
  // dg_state_is_active holds for every listed array state except 1 (offline) and 6 (failed).
  // pd_state_is_usable adds 7 (unconfigured good) to the online states 1 and 5.
  const std::vector<Predicate> predicates = {
      {"dg_state_is_active", dg_state_is_active, {2, 3, 4, 5, 7, 8, 9}},
      {"pd_state_is_online", pd_state_is_online, {1, 5}},
      {"pd_state_is_usable", pd_state_is_usable, {1, 5, 7}},
  };
  for (const auto& p : predicates) {
    for (std::int32_t value : probe_values()) {
      const bool expected =
          std::find(p.true_for.begin(), p.true_for.end(), value) != p.true_for.end();
      EXPECT_EQ(p.holds(value), expected) << p.name << "(" << value << ")";
    }
  }
}

TEST(StateText, SplitStringKeepsATextWithoutTokensWhole) {
  struct Case {
    std::string source;
    std::string delimiters;
    std::vector<std::string> tokens;
  };
  // Any character in delimiters separates tokens, runs of them give no empty tokens, and "&&"
  // counts as one break.
  const Case cases[] = {
      {"1, 2,,3 ", ", ", {"1", "2", "3"}},
      {"  0.5 dirty  12 ", " ", {"0.5", "dirty", "12"}},
      {"ipmitool raw 6 1&&raw 6 2", "&", {"ipmitool raw 6 1", "raw 6 2"}},
      {"7", ", ", {"7"}},
      // Nothing but delimiters, or nothing at all: the source, unchanged.
      {"", ", ", {""}},
      {" , ,", ", ", {" , ,"}},
      {"&&", "&", {"&&"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    // Tokens are appended to out, which is not cleared first.
    split_string(c.source, c.delimiters, out);
    EXPECT_EQ(out, c.tokens) << '"' << c.source << '"';
  }
  // Starts non-empty to show appending: "a b" adds two tokens after "kept", and " " has no tokens,
  // so it is appended whole.
  std::vector<std::string> out = {"kept"};
  split_string("a b", " ", out);
  split_string(" ", " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b", " "}));
}

}  // namespace
}  // namespace vorna
