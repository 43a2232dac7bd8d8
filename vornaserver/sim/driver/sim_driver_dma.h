// The `dma` part of the kernel_driver section: the DMA pools' node list and
// node sizes. Absent keys keep the defaults of DmaLayout.
#pragma once

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/driver/sim_dma_memory.h"

namespace vorna::sim {

void read_dma_layout(DescriptionMap& dma, DmaLayout* layout);

}  // namespace vorna::sim
