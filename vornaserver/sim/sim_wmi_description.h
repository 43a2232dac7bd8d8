// The `wmi` section of a machine description: namespace -> class -> list of
// instances, each a map of property names to values. A plain value is a
// text; a map with one key `boolean`, `uint8`, `sint32`, `sint64` or `bytes`
// gives a typed value.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "vornaserver/platform/os/wmi.h"
#include "vornaserver/sim/description_values.h"

namespace vorna::sim {

struct WmiClassConfig {
  std::string name;
  std::vector<os::WmiObject> instances;
};

struct WmiNamespaceConfig {
  std::string name;
  std::vector<WmiClassConfig> classes;
};

using WmiConfig = std::vector<WmiNamespaceConfig>;

WmiConfig read_wmi_section(const YAML::Node& section, DescriptionErrors& errors);

}  // namespace vorna::sim
