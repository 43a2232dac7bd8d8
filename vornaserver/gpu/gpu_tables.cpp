/*
 * Uploads the device tables the GPU code reads and keeps the per-node page-table buffers they
 * point to. init_gpu_device_tables copies the pool record, address offsets and queue-pair
 * descriptors to their device globals. Then, under one mutex, it frees earlier buffers, fills one
 * buffer per listed node for each pool, publishes both buffer arrays, writes the BAR1 values and
 * runs a set-up kernel. Any failure after the buffers were begun frees them all, and
 * release_gpu_tables frees them under the same mutex.
 */
#include "vornaserver/gpu/gpu_tables.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;

// Function-local statics, so the mutex and the buffers are built on first use from whichever
// thread gets there first.
std::mutex& buffers_mutex() {
  static std::mutex mutex;
  return mutex;
}
GpuPageTableBuffers& buffers() {
  static GpuPageTableBuffers b;
  return b;
}

// The caller holds buffers_mutex. Each entry is zeroed after it is freed, so a second call frees
// nothing twice and nodes without a table read 0 in the published arrays.
void release_locked() {
  auto& gpu = gpu_rt::api();
  for (auto* array : {&buffers().kern, &buffers().gpu}) {
    for (auto& p : *array) {
      if (p != 0) gpu.free_device(p);
      p = 0;
    }
  }
}

// Writes from the symbol's start and logs `failure` on any error, so callers need only the
// boolean.
bool copy_symbol(DevSymbol symbol, const void* src, std::size_t size, const char* failure) {
  if (gpu_rt::api().memcpy_to_symbol(symbol, src, size, 0) == gpu_rt::err::kSuccess) return true;
  spdlog::error("{}", failure);
  return false;
}

// One node's page-address table: the (pages - data pages) pages after the
// node's data, read through the process mapping of the node. 0, -5 or -12.
int upload_page_table(gpu_rt::DevicePtr* out, std::uint64_t node, std::uint64_t table,
                      std::uint32_t pages, std::uint32_t data_pages, std::int64_t user_offset) {
  // A record whose table does not lie inside its mapped node would have us
  // read memory that is not the driver's.
  if (pages <= data_pages || user_offset == kAddrOffsUnmapped) return -os::kEIO;
  // The unsigned difference is sound only because of the check above; e.g. 10 pages with 8 data
  // pages gives 2 pages of table.
  const std::uint64_t size = std::uint64_t{pages - data_pages} * kDmaPageSize;
  const std::uint64_t node_end = node + std::uint64_t{pages} * kDmaPageSize;
  // The table must start inside the node and have `size` bytes before its end: with 10 pages, 8 of
  // them data, the table may start at most 2 pages before node_end.
  if (table < node || table > node_end || node_end - table < size) return -os::kEIO;

  auto& gpu = gpu_rt::api();
  // On a failed allocation the slot is set to 0 so release_locked skips it; after a failed copy
  // the buffer stays in the slot and the caller's release_locked frees it.
  if (gpu.malloc_device(out, size) != gpu_rt::err::kSuccess) {
    *out = 0;
    return -os::kENOMEM;
  }
  // The table's process address is its node address plus that node's offset.
  const auto* host = reinterpret_cast<const void*>(table + static_cast<std::uint64_t>(user_offset));
  if (gpu.memcpy_host_to_device(*out, host, size) != gpu_rt::err::kSuccess) return -os::kEIO;
  return 0;
}

int upload_page_tables(const DmaPoolInfo& pool, const AddrOffs& offs) {
  // At most kDmaPoolMaxNodes entries of node_list are read, whatever node_count says.
  const std::uint32_t count = std::min(pool.node_count, static_cast<std::uint32_t>(kDmaPoolMaxNodes));
  for (std::uint32_t k = 0; k < count; ++k) {
    const int n = pool.node_list[k];
    // A node number indexes both buffer arrays and the offset table.
    if (n >= kDmaPoolMaxNodes) return -os::kEIO;
    const auto i = static_cast<std::size_t>(n);
    if (const int r = upload_page_table(&buffers().kern[i], pool.kern_node_addr[i],
                                        pool.kern_ptbl_addr[i], pool.kern_node_pages,
                                        pool.kern_node_data_pages, offs[kAddrOffsKernUser + i]);
        r != 0) {
      return r;
    }
    if (const int r = upload_page_table(&buffers().gpu[i], pool.gpu_node_addr[i],
                                        pool.gpu_ptbl_addr[i], pool.gpu_node_pages,
                                        pool.gpu_node_data_pages, offs[kAddrOffsGpuUser + i]);
        r != 0) {
      return r;
    }
  }
  return 0;
}

bool upload_bar1_values(std::uint64_t bar1_paddr_base) {
  const std::uint64_t zero = 0;
  return copy_symbol(DevSymbol::bar1_paddr_base, &bar1_paddr_base, 8,
                     "Unable to copy bar1_paddr to device memory") &&
         copy_symbol(DevSymbol::bar1_gaddr_base, &zero, 8, "Unable to copy bar1_base to device memory") &&
         copy_symbol(DevSymbol::bar1_page_nr, &zero, 8, "Unable to copy bar1_pgnr to device memory") &&
         copy_symbol(DevSymbol::bar1_paddr_tbl, &zero, 8,
                     "Unable to copy bar1_paddr_tbl to device memory") &&
         copy_symbol(DevSymbol::bar1_gaddr_pdprp, &zero, 8,
                     "Unable to copy bar1_pdprp to device memory") &&
         copy_symbol(DevSymbol::bar1_gaddr_pdp2p, &zero, 8,
                     "Unable to copy bar1_pdp2p to device memory");
}

}  // namespace

const GpuPageTableBuffers& gpu_page_table_buffers() { return buffers(); }

int init_gpu_device_tables(const DmaPoolInfo& pool, const AddrOffs& addr_offs,
                           std::uint64_t bar1_paddr_base) {
  // These copies do not touch the buffers, so they run before the lock is taken; a failure here
  // leaves the buffers as they were.
  if (!copy_symbol(DevSymbol::dma_pool, &pool, sizeof pool,
                   "Unable to copy VORNA_DMA_Pool to device memory") ||
      !copy_symbol(DevSymbol::addr_offs, addr_offs.data(), sizeof(addr_offs),
                   "Unable to copy dmapool_paddr to device memory") ||
      !copy_symbol(DevSymbol::nvme_qps, nvme_qps_host().data(), nvme_qps_host().size_bytes(),
                   "Unable to copy nvme_qps to device memory")) {
    return -os::kEIO;
  }

  std::lock_guard lock(buffers_mutex());
  // Frees the buffers of any earlier activation, so re-initialising does not leak them.
  release_locked();
  if (const int r = upload_page_tables(pool, addr_offs); r != 0) {
    release_locked();
    return r;
  }
  // The arrays are copied only after every listed node's buffer was filled.
  if (!copy_symbol(DevSymbol::kern_paddr_tbls, buffers().kern.data(), sizeof(buffers().kern),
                   "Unable to copy kern_apddr_tbls to device memory") ||
      !copy_symbol(DevSymbol::gpu_paddr_tbls, buffers().gpu.data(), sizeof(buffers().gpu),
                   "Unable to copy gpu_apddr_tbls to device memory") ||
      !upload_bar1_values(bar1_paddr_base)) {
    release_locked();
    return -os::kEIO;
  }

  // The tables' set-up kernel; what it reports does not decide the result.
  auto& gpu = gpu_rt::api();
  // Grid 4, block 512, no dynamic shared memory; device_synchronize waits for the kernel to finish
  // before this returns.
  gpu.launch_kernel(gpu_rt::KernelArgs::f81(), {4}, {512}, 0, gpu_rt::kDefaultStream);
  gpu.device_synchronize();
  return 0;
}

void release_gpu_tables() {
  std::lock_guard lock(buffers_mutex());
  release_locked();
}

}  // namespace vorna
