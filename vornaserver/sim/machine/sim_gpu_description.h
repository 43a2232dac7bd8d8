// The `gpu` section of a machine description: the simulated GPU's properties.
// A machine whose description has no such section has no GPU.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/gpu/sim_gpu_config.h"

namespace vorna::sim {

// Reads the section; what is wrong goes to `errors`.
SimGpuConfig read_gpu_section(const YAML::Node& section, DescriptionErrors& errors);

// The section read on its own: nullopt with `error` set when it is unusable.
std::optional<SimGpuConfig> parse_gpu_section(const YAML::Node& section, std::string* error);

}  // namespace vorna::sim
