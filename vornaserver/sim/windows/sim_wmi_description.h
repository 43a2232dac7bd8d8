// The `wmi` section of a machine description: namespace -> class -> list of
// instances, each a map of property names to values. A plain value is a
// text; a map with one key `boolean`, `uint8`, `sint32`, `sint64` or `bytes`
// gives a typed value. The key `ipmi` is no namespace: it gives the machine an
// IPMI driver (class Microsoft_IPMI in ROOT\WMI) and its controller's
// `replies`, a list of `request` (network function, command, data bytes),
// `completion` [0] and `response` (the data bytes after the completion code).
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "vornaserver/platform/os/wmi.h"
#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/windows/sim_wmi_ipmi.h"

namespace vorna::sim {

struct WmiClassConfig {
  std::string name;
  std::vector<os::WmiObject> instances;
};

struct WmiNamespaceConfig {
  std::string name;
  std::vector<WmiClassConfig> classes;
};

struct WmiConfig {
  std::vector<WmiNamespaceConfig> namespaces;
  // Present: the machine has an IPMI driver.
  std::optional<IpmiConfig> ipmi;
};

WmiConfig read_wmi_section(const YAML::Node& section, DescriptionErrors& errors);

}  // namespace vorna::sim
