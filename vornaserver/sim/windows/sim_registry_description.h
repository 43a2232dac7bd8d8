// The `registry:` section of a machine description (and the machine's own
// registry file, which has the same form): key path -> value name -> value,
// where a plain value is a text (REG_SZ) and `{dword: n}` a REG_DWORD.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/base/description_values.h"

namespace vorna::sim {

struct RegistryValueConfig {
  std::string name;
  os::DWord type = 0;
  std::vector<std::uint8_t> data;
};

struct RegistryKeyConfig {
  std::string path;
  std::vector<RegistryValueConfig> values;
};

using RegistryConfig = std::vector<RegistryKeyConfig>;

// Reads the keys of `node`; `place` names it in messages ("section registry").
RegistryConfig read_registry_keys(const YAML::Node& node, const std::string& place,
                                  DescriptionErrors& errors);

}  // namespace vorna::sim
