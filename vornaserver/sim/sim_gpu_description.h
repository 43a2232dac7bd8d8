// The `gpu` section of a machine description: the simulated GPU's properties.
// A machine whose description has no such section has no GPU.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "vornaserver/sim/gpu/sim_gpu_config.h"

namespace vorna::sim {

// nullopt with `error` set when the section is malformed.
std::optional<SimGpuConfig> parse_gpu_section(const YAML::Node& section, std::string* error);

}  // namespace vorna::sim
