// The kernel driver's description of its two DMA pools, exactly as the driver
// returns it and as the GPU code finds it in its copy: one definition for the
// host, the simulated driver and the device code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna {

inline constexpr int kDmaPoolMaxNodes = 128;
inline constexpr std::uint64_t kDmaPageSize = 4096;

struct DmaPoolInfo {
  std::uint32_t node_count;            // valid entries of node_list
  std::uint32_t kern_node_data_pages;  // pages of a kernel pool node its page table leaves
  std::uint32_t gpu_node_data_pages;   // the same for a GPU pool node
  std::uint32_t kern_node_pages;       // size of every kernel pool node, in pages
  std::uint32_t gpu_node_pages;        // size of every GPU pool node, in pages
  std::uint8_t driver_20[16];          // the driver's own
  std::uint8_t node_list[kDmaPoolMaxNodes];  // node numbers in use, node_count of them
  std::uint8_t driver_164[4];          // the driver's own
  std::uint64_t kern_node_addr[kDmaPoolMaxNodes];  // driver address of kernel pool node n
  std::uint64_t gpu_node_addr[kDmaPoolMaxNodes];   // driver address of GPU pool node n
  std::uint64_t kern_ptbl_addr[kDmaPoolMaxNodes];  // driver address of its page table
  std::uint64_t gpu_ptbl_addr[kDmaPoolMaxNodes];
};

static_assert(sizeof(DmaPoolInfo) == 4264);
static_assert(offsetof(DmaPoolInfo, node_count) == 0);
static_assert(offsetof(DmaPoolInfo, kern_node_data_pages) == 4);
static_assert(offsetof(DmaPoolInfo, gpu_node_data_pages) == 8);
static_assert(offsetof(DmaPoolInfo, kern_node_pages) == 12);
static_assert(offsetof(DmaPoolInfo, gpu_node_pages) == 16);
static_assert(offsetof(DmaPoolInfo, node_list) == 36);
static_assert(offsetof(DmaPoolInfo, kern_node_addr) == 168);
static_assert(offsetof(DmaPoolInfo, gpu_node_addr) == 1192);
static_assert(offsetof(DmaPoolInfo, kern_ptbl_addr) == 2216);
static_assert(offsetof(DmaPoolInfo, gpu_ptbl_addr) == 3240);

// addr_offs: per node, the offsets that turn a driver address into a GPU or
// process address; -1 for a node that is not mapped.
inline constexpr int kAddrOffsCount = 4 * kDmaPoolMaxNodes;
inline constexpr int kAddrOffsKernDevice = 0;
inline constexpr int kAddrOffsKernUser = kDmaPoolMaxNodes;
inline constexpr int kAddrOffsGpuDevice = 2 * kDmaPoolMaxNodes;
inline constexpr int kAddrOffsGpuUser = 3 * kDmaPoolMaxNodes;
inline constexpr std::int64_t kAddrOffsUnmapped = -1;

}  // namespace vorna
