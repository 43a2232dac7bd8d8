// From the addresses the kernel driver hands out to what the engine and the
// member drives use. Data of drive-group commands lies in the kernel pool
// nodes and is named by driver addresses; the engine's own scratch pages are
// the GPU pool nodes. For a page of either the engine needs two addresses:
// its own pointer (the driver address moved by the node's addr_offs entry,
// then through the environment) and the bus address a member drive's PRP
// carries (from the node's page-address table).
//
// The tables are the device globals dma_pool, addr_offs, kern_paddr_tbls and
// gpu_paddr_tbls, written by the host before a run and constant while it
// lasts. Nothing read from them is trusted: node numbers, page counts and
// page indices are bounded before use.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/dma_pool_info.h"

namespace vorna::engine {

inline constexpr std::uint64_t kDmaPage = kDmaPageSize;

struct DmaTables {
  const DmaPoolInfo* pool;
  const std::int64_t* addr_offs;             // kAddrOffsCount entries
  const std::uint64_t* kern_paddr_tbls;      // GPU address of each kernel node's table copy
  const std::uint64_t* gpu_paddr_tbls;       // the same for the GPU nodes
};

// One 4 KiB page as the engine and a drive see it; data null when unusable.
struct DmaPage {
  std::uint8_t* data;
  std::uint64_t bus;
};

namespace dma_detail {

VORNA_HD inline std::uint32_t listed_nodes(const DmaPoolInfo& pool) {
  return pool.node_count < static_cast<std::uint32_t>(kDmaPoolMaxNodes)
             ? pool.node_count
             : static_cast<std::uint32_t>(kDmaPoolMaxNodes);
}

// Data pages of a node that its table can describe (8 bytes per page).
VORNA_HD inline std::uint64_t described_pages(std::uint32_t pages, std::uint32_t data_pages) {
  if (data_pages >= pages) return 0;
  const std::uint64_t table_entries = std::uint64_t{pages - data_pages} * kDmaPage / 8;
  return data_pages < table_entries ? data_pages : table_entries;
}

template <class Env>
VORNA_HD inline DmaPage node_page(const Env& env, std::uint64_t node_addr, std::int64_t offset,
                                  std::uint64_t table_addr, std::uint64_t page) {
  if (offset == kAddrOffsUnmapped || table_addr == 0) return DmaPage{nullptr, 0};
  auto* table = reinterpret_cast<const std::uint64_t*>(
      env.device_ptr(table_addr + page * sizeof(std::uint64_t), sizeof(std::uint64_t)));
  if (table == nullptr) return DmaPage{nullptr, 0};
  const std::uint64_t driver = node_addr + page * kDmaPage;
  std::uint8_t* data = env.device_ptr(driver + static_cast<std::uint64_t>(offset), kDmaPage);
  return DmaPage{data, data != nullptr ? *table : 0};
}

}  // namespace dma_detail

// The kernel-pool page at driver address `driver` (4 KiB aligned), or an
// unusable page for any address outside the listed nodes' data pages.
template <class Env>
VORNA_HD inline DmaPage kern_pool_page(const Env& env, const DmaTables& t, std::uint64_t driver) {
  if (driver % kDmaPage != 0) return DmaPage{nullptr, 0};
  const DmaPoolInfo& pool = *t.pool;
  const std::uint64_t pages = dma_detail::described_pages(pool.kern_node_pages, pool.kern_node_data_pages);
  const std::uint32_t count = dma_detail::listed_nodes(pool);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t n = pool.node_list[k];
    if (n >= kDmaPoolMaxNodes) continue;
    const std::uint64_t base = pool.kern_node_addr[n];
    if (driver < base || (driver - base) / kDmaPage >= pages) continue;
    return dma_detail::node_page(env, base, t.addr_offs[kAddrOffsKernDevice + n],
                                 t.kern_paddr_tbls[n], (driver - base) / kDmaPage);
  }
  return DmaPage{nullptr, 0};
}

// Scratch page `index` of the engine: the GPU pool's data pages, node after
// node in list order.
template <class Env>
VORNA_HD inline DmaPage gpu_pool_page(const Env& env, const DmaTables& t, std::uint64_t index) {
  const DmaPoolInfo& pool = *t.pool;
  const std::uint64_t pages = dma_detail::described_pages(pool.gpu_node_pages, pool.gpu_node_data_pages);
  if (pages == 0) return DmaPage{nullptr, 0};
  const std::uint64_t k = index / pages;
  if (k >= dma_detail::listed_nodes(pool)) return DmaPage{nullptr, 0};
  const std::uint8_t n = pool.node_list[k];
  if (n >= kDmaPoolMaxNodes) return DmaPage{nullptr, 0};
  return dma_detail::node_page(env, pool.gpu_node_addr[n], t.addr_offs[kAddrOffsGpuDevice + n],
                               t.gpu_paddr_tbls[n], index % pages);
}

}  // namespace vorna::engine
