#include "vornaserver/led/led_index.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "vornaserver/platform/os/error_codes.h"

namespace vorna::led {
namespace {

// Whether `text` matches `expression` whole; a refused pattern matches
// nothing (logged with the entry that holds it). The expressions come from a
// file: they are matched in time linear in the text, and one that cannot be
// (a back-reference, a look-around, nesting too deep, a program too large)
// is refused when it is compiled.
bool matches_whole(const std::string& text, const std::string& expression,
                   const std::string& entry, const std::string& product_dir) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 pattern(expression, options);
  if (!pattern.ok()) {
    spdlog::warn("Skipping LED config {} in {}: pattern \"{}\" refused: {}", entry, product_dir,
                 expression, pattern.error());
    return false;
  }
  return RE2::FullMatch(text, pattern);
}

// Whether one index entry's conditions hold: 1, 0 (a refused pattern
// included), or -kEINVAL when a system attribute cannot be read.
int conditions_hold(const LedMachineFacts& facts, const std::string& entry,
                    const YAML::Node& conditions, const std::string& product_dir) {
  if (const YAML::Node sysinfo = conditions["sysinfo"]; sysinfo.IsDefined()) {
    for (const auto& attribute : sysinfo) {
      const std::string name = attribute.first.as<std::string>();
      std::string value;
      const int rc = facts.sysinfo(name, value);
      if (rc != 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, std::strerror(-rc));
        return -os::kEINVAL;
      }
      if (!matches_whole(value, attribute.second.as<std::string>(), entry, product_dir)) return 0;
    }
  }
  if (const YAML::Node wanted = conditions["cpu_sku"]; wanted.IsDefined()) {
    std::string sku;
    const int rc = facts.cpu_sku(sku);
    if (rc != 0) {
      spdlog::debug("Failed to get cpu sku {}", std::strerror(-rc));
    } else if (sku != wanted.as<std::string>()) {
      return 0;
    }
  }
  if (const YAML::Node generation = conditions["cpu_gen"]; generation.IsDefined()) {
    if (!matches_whole(facts.cpu_brand(), generation.as<std::string>(), entry, product_dir)) return 0;
  }
  return 1;
}

}  // namespace

bool led_vendor_dir_in_list(const YAML::Node& vendor_list, const std::string& sys_vendor,
                            std::string& vendor_dir) {
  const YAML::Node vendors = vendor_list["vendors"];
  if (!vendors.IsDefined()) return false;
  // std::map: the folders in ascending name order.
  for (const auto& [folder, makers] : vendors.as<std::map<std::string, std::vector<std::string>>>()) {
    if (std::find(makers.begin(), makers.end(), sys_vendor) != makers.end()) {
      vendor_dir = folder;
      return true;
    }
  }
  return false;
}

int select_led_config_in_index(const YAML::Node& index_file, const LedMachineFacts& facts,
                               const std::string& product_dir, std::string& path) {
  const YAML::Node index = index_file["index"];
  if (!index.IsDefined()) {
    spdlog::warn("Invalid index.yaml header format in {}", product_dir);
    return -os::kEINVAL;
  }
  if (!index.IsMap()) {
    spdlog::warn("Invalid index.yaml index format in {}", product_dir);
    return -os::kEINVAL;
  }
  for (const auto& entry : index) {
    if (!entry.second.IsMap() || entry.second.size() == 0) {
      spdlog::warn("Invalid index.yaml attribute format in {}", product_dir);
      return -os::kEINVAL;
    }
    const std::string name = entry.first.as<std::string>();
    const int held = conditions_hold(facts, name, entry.second, product_dir);
    if (held < 0) return held;
    if (held == 1) {
      path = product_dir + "\\" + name + ".yaml";
      return 0;
    }
  }
  spdlog::warn("No matched LED config in {}", product_dir);
  return -os::kENOENT;
}

}  // namespace vorna::led
