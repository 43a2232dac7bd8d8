// The device tables the GPU code works from, uploaded once per activation:
// the DMA pool record, the address offsets, the queue-pair descriptors, one
// page-address table buffer per pool node, and the (empty) BAR1 values.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <array>
#include <cstdint>

#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna {

// The GPU buffers holding each node's page-address table, by node number:
// one array for the kernel pool, one for the GPU pool (0: none).
struct GpuPageTableBuffers {
  std::array<gpu_rt::DevicePtr, kDmaPoolMaxNodes> kern{};
  std::array<gpu_rt::DevicePtr, kDmaPoolMaxNodes> gpu{};
};
// The process-wide buffers (what release_gpu_tables frees).
const GpuPageTableBuffers& gpu_page_table_buffers();

// 0, -5 (a copy failed) or -12 (a buffer could not be allocated); a failure
// after the buffers were started frees them again.
int init_gpu_device_tables(const DmaPoolInfo& pool, const AddrOffs& addr_offs,
                           std::uint64_t bar1_paddr_base);
// Frees every page-address table buffer.
void release_gpu_tables();

}  // namespace vorna
