/*
 * Builds a DMASpace in two stages. First it asks the driver for the DMA pool record, checks it,
 * and maps each listed node of the kernel pool and the GPU pool, storing for each node the
 * device-minus-kernel and user-minus-kernel offsets in AddrOffs. Then it asks for the preallocated
 * buffer addresses and maps them into a DmaAddrTable. A failure at any point undoes what was
 * mapped so far, and the destructor undoes both stages. An AddrOffs slot holds kAddrOffsUnmapped
 * until its node is mapped, and that is how undo tells which nodes to unmap.
 */
#include "vornaserver/gpu/dma_space.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <new>

#include "vornaserver/gpu/shared/nvme_queue_pair.h"
#include "vornaserver/platform/driver_ioctls.h"

namespace vorna {

namespace {

using namespace dma_table;

// Each drive group owns 128 consecutive submission entries and 128 completion entries; each drive
// owns 65 of each.
constexpr int kDgQueuePairs = 128;
constexpr int kDriveQueues = 65;
constexpr int kDgBufferPairs = kFirstDgCq - kFirstDgSq;          // 512
constexpr int kDriveBufferPairs = kFirstDriveCq - kFirstDriveSq;  // 2080

// The pool nodes as the record lists them: the node numbers in list order.
std::vector<int> listed_nodes(const DmaPoolInfo& pool) {
  std::vector<int> nodes;
  for (std::uint32_t k = 0; k < pool.node_count; ++k) nodes.push_back(pool.node_list[k]);
  return nodes;
}

// A record that names more nodes than it has room for, or a node number
// beyond the 128, would send the offsets and addresses past their tables.
bool pool_is_sound(const DmaPoolInfo& pool) {
  // node_count is checked first, because listed_nodes reads that many node_list entries.
  if (pool.node_count > static_cast<std::uint32_t>(kDmaPoolMaxNodes)) return false;
  for (const int n : listed_nodes(pool)) {
    if (n >= kDmaPoolMaxNodes) return false;
  }
  return true;
}

// Widened to 64 bits before the multiply, so a large page count cannot wrap in 32-bit arithmetic.
std::uint64_t node_bytes(std::uint32_t pages) { return std::uint64_t{pages} * kDmaPageSize; }

struct PoolMappings {
  GPUDevice& gpu;
  const DmaPoolInfo& pool;
  AddrOffs& offs;

  bool map_node(const char* kind, std::uint64_t kernel, std::uint32_t pages, int n,
                int device_slot, int user_slot, const char* failure) {
    const DmaAddr a = gpu.MapHostMemory(kernel, node_bytes(pages), true);
    if (!a.mapped()) {
      spdlog::error(failure);
      return false;
    }
    // One offset per node is stored, not an address: adding it to a driver address inside the node
    // gives the mapped address.
    offs[static_cast<std::size_t>(device_slot)] = static_cast<std::int64_t>(a.device - a.kernel);
    offs[static_cast<std::size_t>(user_slot)] = static_cast<std::int64_t>(a.user - a.kernel);
    spdlog::debug("DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, "
                  "Device Address: {:x}",
                  kind, n, pages, a.kernel, a.user, a.device);
    return true;
  }

  // For each listed node the kernel-pool node is mapped before the GPU-pool node. On the first
  // failure, undo also unmaps the kernel node of a pair whose GPU node failed.
  bool map_all() {
    for (const int n : listed_nodes(pool)) {
      if (!map_node("Kern", pool.kern_node_addr[n], pool.kern_node_pages, n,
                    kAddrOffsKernDevice + n, kAddrOffsKernUser + n,
                    "Failed to map Kern DMA pools from kernel") ||
          !map_node("GPU", pool.gpu_node_addr[n], pool.gpu_node_pages, n, kAddrOffsGpuDevice + n,
                    kAddrOffsGpuUser + n, "Failed to map GPU DMA pools from kernel")) {
        undo();
        return false;
      }
    }
    return true;
  }

  // Unmaps every node whose offsets say it is mapped.
  void undo() {
    for (const int n : listed_nodes(pool)) {
      auto unmap = [&](int device_slot, int user_slot, std::uint64_t kernel, std::uint32_t pages) {
        // A device slot that still holds kAddrOffsUnmapped was never mapped or was already undone.
        // This lets undo run after a partial map_all and then again without unmapping twice.
        if (offs[static_cast<std::size_t>(device_slot)] == kAddrOffsUnmapped) return;
        gpu.UnmapHostMemory(kernel, node_bytes(pages));
        offs[static_cast<std::size_t>(device_slot)] = kAddrOffsUnmapped;
        offs[static_cast<std::size_t>(user_slot)] = kAddrOffsUnmapped;
      };
      unmap(kAddrOffsKernDevice + n, kAddrOffsKernUser + n, pool.kern_node_addr[n], pool.kern_node_pages);
      unmap(kAddrOffsGpuDevice + n, kAddrOffsGpuUser + n, pool.gpu_node_addr[n], pool.gpu_node_pages);
    }
  }
};

// Maps the preallocated buffers: the IPC page, then each drive-group
// submission buffer with its completion buffer, then each drive's, then the
// doorbell pages. False at the first buffer that cannot be mapped.
bool map_table(DmaAddrTable& table, const driver::PreallocMemTable& prealloc) {
  // The result is stored even when mapping fails, so release() can tell mapped entries from failed
  // ones through mapped().
  auto map = [&](int i) {
    const auto index = static_cast<std::size_t>(i);
    table.entries[index] = table.gpu->MapHostMemory(prealloc.addresses[index], buffer_size(i), true);
    return table.entries[index].mapped();
  };
  if (!map(kIpcPage)) return false;
  // The k-th submission buffer is followed by the k-th completion buffer, because both ranges are
  // kDgBufferPairs long.
  for (int k = 0; k < kDgBufferPairs; ++k) {
    if (!map(kFirstDgSq + k) || !map(kFirstDgCq + k)) return false;
  }
  for (int k = 0; k < kDriveBufferPairs; ++k) {
    if (!map(kFirstDriveSq + k) || !map(kFirstDriveCq + k)) return false;
  }
  // Every remaining entry, from kFirstDriveDoorbell to the end of the table, is a doorbell page.
  for (int i = kFirstDriveDoorbell; i < kEntries; ++i) {
    if (!map(i)) return false;
  }
  return true;
}

}  // namespace

void DmaAddrTable::release() {
  // The IPC page stays mapped: the drives and the GPU thread keep writing to
  // it until the activation is fully undone.
  for (int i = kIpcPage + 1; i < kEntries; ++i) {
    DmaAddr& e = entries[static_cast<std::size_t>(i)];
    if (!e.mapped()) continue;
    gpu->UnmapHostMemory(e.kernel, buffer_size(i));
    // Resetting the entry to the zero triple makes a second release skip it.
    e = DmaAddr{};
  }
}

std::shared_ptr<DMASpace> DMASpace::Create(const VornaHandlePtr& handle,
                                           const std::shared_ptr<GPUDevice>& gpu) {
  // nothrow allocation turns an out-of-memory condition into the logged null return instead of an
  // exception.
  std::unique_ptr<DmaPoolInfo> pool(new (std::nothrow) DmaPoolInfo{});
  auto offs = std::unique_ptr<AddrOffs>(new (std::nothrow) AddrOffs);
  if (!pool || !offs) {
    spdlog::error("Failed to allocate required metadata");
    return nullptr;
  }
  offs->fill(kAddrOffsUnmapped);

  // The driver fills the pool record in place, through a byte view of its storage.
  auto pool_bytes = std::span<driver::Byte, driver::kDmaPoolDescriptionSize>(
      reinterpret_cast<driver::Byte*>(pool.get()), sizeof(DmaPoolInfo));
  if (ioctl_get_dma_pool(handle, pool_bytes) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  // Checked before any mapping, because map_all and undo index the offset table and the node
  // address arrays by node number.
  if (!pool_is_sound(*pool)) {
    spdlog::error("Invalid DMA pool from kernel: {} nodes", pool->node_count);
    return nullptr;
  }

  PoolMappings pools{*gpu, *pool, *offs};
  if (!pools.map_all()) return nullptr;

  auto prealloc = std::make_unique<driver::PreallocMemTable>();
  // From here on, every failure also undoes the pool mappings that map_all made.
  if (ioctl_get_prealloc_mem(handle, *prealloc) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    pools.undo();
    return nullptr;
  }

  DmaAddrTable table;
  table.gpu = gpu;
  if (!map_table(table, *prealloc)) {
    // MapHostMemory has logged the cause.
    table.release();
    pools.undo();
    return nullptr;
  }
  // The DMASpace takes ownership of the pool record and gets a copy of the offsets that map_all
  // filled.
  return std::shared_ptr<DMASpace>(new DMASpace(handle, gpu, std::move(table), std::move(pool), *offs));
}

DMASpace::DMASpace(VornaHandlePtr handle, std::shared_ptr<GPUDevice> gpu, DmaAddrTable table,
                   std::unique_ptr<DmaPoolInfo> pool, const AddrOffs& addr_offs)
    : handle_(std::move(handle)),
      gpu_(std::move(gpu)),
      table_(std::move(table)),
      pool_(std::move(pool)),
      addr_offs_(addr_offs) {}

DMASpace::~DMASpace() {
  // The table is released before the pool nodes are unmapped, the reverse of the order in which
  // Create mapped them.
  table_.release();
  PoolMappings{*gpu_, *pool_, addr_offs_}.undo();
}

DmaAddr DMASpace::entry(int i) const {
  if (i < 0 || i >= kEntries) return {};
  return table_.entries[static_cast<std::size_t>(i)];
}

DmaAddr DMASpace::GetDgSQAddr(int dg, int queue_id) const {
  // The index is first - 1 + dg * 128 + queue_id, so queue 1 of group 0 is the first entry and
  // queue 1 of group 1 is 128 entries further on.
  return entry(kFirstDgSq - 1 + dg * kDgQueuePairs + queue_id);
}
DmaAddr DMASpace::GetDgCQAddr(int dg, int queue_id) const {
  return entry(kFirstDgCq - 1 + dg * kDgQueuePairs + queue_id);
}
DmaAddr DMASpace::GetSQAddr(int instance, int queue_id, bool) const {
  // The same rule with 65 queues per drive: queue 1 of instance 2 is at kFirstDriveSq + 130.
  return entry(kFirstDriveSq - 1 + instance * kDriveQueues + queue_id);
}
DmaAddr DMASpace::GetCQAddr(int instance, int queue_id, bool) const {
  return entry(kFirstDriveCq - 1 + instance * kDriveQueues + queue_id);
}
DmaAddr DMASpace::GetQueueInfo(int instance) const { return entry(kFirstDriveDoorbell + instance); }
DmaAddr DMASpace::GetDgDoorbellPage(int dg) const { return entry(kFirstDgDoorbell + dg); }

}  // namespace vorna
