// The `dma` part of the kernel_driver section: the DMA pools' node list and
// node sizes. Absent keys keep the defaults of DmaLayout.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "vornaserver/sim/sim_dma_memory.h"

namespace vorna::sim {

bool parse_dma_layout(const YAML::Node& section, DmaLayout* layout, std::string* error);

}  // namespace vorna::sim
