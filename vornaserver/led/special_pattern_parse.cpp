/*
 * Turns the YAML special_pattern map into step lists stored in a LedConfig. read_steps checks one
 * pattern's shape and its rounded durations, and returns its steps or an empty list.
 * parse_special_patterns writes a configuration entry only for a non-empty result.
 */
#include "vornaserver/led/special_pattern_parse.h"

#include <spdlog/spdlog.h>

#include <cstdint>

#include "vornaserver/led/special_patterns.h"
#include "vornaserver/states/state_text.h"

namespace vorna::led {
namespace {

// The steps of one pattern; empty after a logged problem.
std::vector<vornapi::LedPatternStep> read_steps(const std::string& name, const YAML::Node& steps) {
  constexpr std::int64_t kTickMs = kLedTick.count();
  std::vector<vornapi::LedPatternStep> read;
  if (!steps.IsSequence()) {
    spdlog::warn("Unknown format of \"{}\" special pattern", name);
    return {};
  }
  // Running total of the rounded durations, checked after each step so that the whole pattern
  // stays within kMaxPatternMs.
  std::int64_t period = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const YAML::Node step = steps[i];
    if (!step.IsMap() || step.size() != 1) {
      spdlog::warn("Unknown format of \"{}\" special pattern", name);
      return {};
    }
    // Each step is a one-key map, so its only entry holds the indicator name as key and [state,
    // ms] as value.
    const auto entry = step.begin();
    const YAML::Node args = entry->second;
    if (!args.IsSequence() || args.size() != 2) {
      spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, i);
      return {};
    }
    vornapi::LedPatternStep out;
    out.set_type(parse_led_type(entry->first.as<std::string>()));
    out.set_stat(parse_led_state(args[0].as<std::string>()));
    const std::int64_t given = args[1].as<std::int32_t>();
    // Rounds up to a whole tick: 130 gives (130 + 124) / 125 * 125 = 250, while 125 stays 125.
    const std::int64_t ms = (given + kTickMs - 1) / kTickMs * kTickMs;  // truncates toward zero
    period += ms;
    // A negative step would be stored as a huge unsigned duration.
    if (ms < 0 || period < 0 || period > kMaxPatternMs) {
      spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kMaxPatternMs);
      return {};
    }
    out.set_ms(static_cast<std::uint32_t>(ms));
    read.push_back(std::move(out));
  }
  return read;
}

}  // namespace

void parse_special_patterns(vornapi::LedConfig& config, const YAML::Node& node) {
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    const auto steps = read_steps(name, entry.second);
    // An empty result comes from a logged problem or an empty sequence, and leaves the
    // configuration's entry untouched.
    if (steps.empty()) continue;
    auto& stored = (*config.mutable_special_pattern())[parse_led_pattern(name)];
    // Cleared first, so a pattern given again replaces its earlier steps instead of appending to
    // them.
    stored.clear_pattern_steps();
    for (const auto& step : steps) *stored.add_pattern_steps() = step;
  }
}

}  // namespace vorna::led
