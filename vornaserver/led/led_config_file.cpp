#include "vornaserver/led/led_config_file.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>

#include "vornaserver/led/led_tables.h"
#include "vornaserver/led/special_pattern_parse.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/states/state_text.h"

namespace vorna::led {
namespace {

constexpr std::array<const char*, 3> kStateKeys{"off", "on", "blink"};
constexpr std::array<const char*, 6> kPatternKeys{"normal", "failure", "rebuild",
                                                  "locate", "hotspare", "missing"};
static_assert(kStateKeys.size() == std::size(kLedStates));
static_assert(kPatternKeys.size() == std::size(kShownPatterns));

class LedFileReader {
 public:
  LedFileReader(const YAML::Node& root, bool default_mode) : root_(root), report_(!default_mode) {}

  // A top-level key, or null after reporting it missing.
  YAML::Node top(const char* key) const {
    YAML::Node node = root_[key];
    if (!node.IsDefined()) {
      if (report_) spdlog::warn("Missing LED config key \"{}\"", key);
      return YAML::Node(YAML::NodeType::Undefined);
    }
    return node;
  }
  std::string text(const char* key) const {
    const YAML::Node node = top(key);
    return node.IsDefined() && !node.IsNull() ? node.as<std::string>() : absent_text(node);
  }
  // A missing key gives T{}; a key present without a value does not convert
  // and fails the file like any other value that is no T.
  template <typename T>
  T value(const char* key) const {
    const YAML::Node node = top(key);
    return node.IsDefined() ? node.as<T>() : T{};
  }
  // root[a][b][c], or an undefined node after reporting it missing.
  YAML::Node nested(const char* a, const char* b, const char* c) const {
    const YAML::Node found = child(child(child(root_, a), b), c);
    if (!found.IsDefined() && report_) {
      spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", a, b, c);
    }
    return found;
  }

 private:
  static YAML::Node child(const YAML::Node& node, const char* key) {
    // A missing key answers an invalid node, which has no type to ask for.
    // Below an empty value or a sequence the key is missing; below a text
    // the library refuses the lookup, which fails the file.
    return node.IsDefined() ? node[key] : YAML::Node(YAML::NodeType::Undefined);
  }
  // A key present without a value reads as "null"; a missing one as "".
  static std::string absent_text(const YAML::Node& node) {
    return node.IsDefined() ? "null" : "";
  }
  const YAML::Node& root_;
  bool report_;
};

}  // namespace

void read_led_config(vornapi::LedConfig& config, const YAML::Node& root, bool default_mode) {
  const LedFileReader file(root, default_mode);
  config.set_vendor(file.text("vendor"));
  config.set_product(file.text("product"));
  config.set_enabled_cmd(file.text("enabled_cmd"));
  config.set_init_all_led(file.value<bool>("init_all_led"));
  config.set_slot_id_offset(file.value<std::uint32_t>("slot_id_offset"));
  config.set_use_conf_addr(file.value<bool>("use_conf_addr"));
  config.set_use_conf_pattern(file.value<bool>("use_conf_pattern"));

  for (const std::uint64_t address : file.value<std::vector<std::uint64_t>>("led_bdf")) {
    config.add_led_domain(static_cast<std::uint32_t>(address >> 24));
    config.add_led_bdf(static_cast<std::uint32_t>(address & 0xFFFFFFu));
  }

  if (config.use_conf_addr()) {
    for (const char* indicator : {"pwr", "attn"}) {
      auto& values = std::string_view(indicator) == "pwr" ? *config.mutable_pwr_state()
                                                          : *config.mutable_attn_state();
      for (std::size_t i = 0; i < kStateKeys.size(); ++i) {
        const YAML::Node node = file.nested("led_state", indicator, kStateKeys[i]);
        values[kLedStates[i]] = node.IsDefined() ? node.as<std::uint32_t>() : 0;
      }
    }
  }
  if (config.use_conf_pattern()) {
    for (std::size_t i = 0; i < kPatternKeys.size(); ++i) {
      auto& pair = (*config.mutable_pattern())[kShownPatterns[i]];
      for (const char* indicator : {"pwr", "attn"}) {
        const YAML::Node node = file.nested("led_pattern", kPatternKeys[i], indicator);
        const auto state = parse_led_state(node.IsDefined() ? node.as<std::string>() : "");
        if (std::string_view(indicator) == "pwr") {
          pair.set_pwr(state);
        } else {
          pair.set_attn(state);
        }
      }
    }
  }

  if (const YAML::Node specials = root["special_pattern"]; specials.IsDefined()) {
    parse_special_patterns(config, specials);
  }
  if (const YAML::Node reset = root["reset_pattern_before_set"]; reset.IsDefined()) {
    config.set_reset_pattern_before_set(reset.as<std::string>());
  } else {
    config.clear_reset_pattern_before_set();
  }
}

int read_led_config_file(vornapi::LedConfig& config, const std::string& path, bool default_mode) {
  try {
    const YAML::Node root = YAML::LoadFile(os::to_host_path(path).string());
    config.set_auto_import(true);
    read_led_config(config, root, default_mode);
  } catch (const YAML::Exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -os::kEIO;
  }
  return 0;
}

}  // namespace vorna::led
