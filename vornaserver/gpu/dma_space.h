// The memory the kernel driver shares with the server and the GPU: its two DMA
// pools, mapped node by node into the process and the GPU, with the offsets
// that turn a driver address into a process or GPU address; and the table of
// its preallocated buffers (the IPC page, the NVMe queue buffers of drive
// groups and drives, the doorbell pages).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/gpu/shared/dma_addr.h"
#include "vornaserver/gpu/shared/dma_pool_info.h"
#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {


// The address triples of the preallocated buffers, and the GPU device that
// mapped them.
struct DmaAddrTable {
  std::vector<DmaAddr> entries = std::vector<DmaAddr>(dma_table::kEntries);
  std::shared_ptr<GPUDevice> gpu;

  // Unmaps every mapped entry but the IPC page and zeroes it.
  void release();
};

using AddrOffs = std::array<std::int64_t, kAddrOffsCount>;

class DMASpace {
 public:
  // Null on failure (logged), with every mapping made so far undone.
  static std::shared_ptr<DMASpace> Create(const VornaHandlePtr& handle,
                                          const std::shared_ptr<GPUDevice>& gpu);
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  // The accessors give the table entry of a buffer (the zero triple for
  // arguments outside the table). There is no BAR1 copy of any buffer on this
  // platform, so `force_kmem` changes nothing.
  DmaAddr GetIpcPage() const { return entry(dma_table::kIpcPage); }
  DmaAddr GetDgSQAddr(int dg, int queue_id) const;
  DmaAddr GetDgCQAddr(int dg, int queue_id) const;
  DmaAddr GetSQAddr(int instance, int queue_id, bool force_kmem) const;
  DmaAddr GetCQAddr(int instance, int queue_id, bool force_kmem) const;
  DmaAddr GetQueueInfo(int instance) const;
  DmaAddr GetDgDoorbellPage(int dg) const;

  const DmaPoolInfo& pool_info() const { return *pool_; }
  const AddrOffs& addr_offs() const { return addr_offs_; }

 private:
  DMASpace(VornaHandlePtr handle, std::shared_ptr<GPUDevice> gpu, DmaAddrTable table,
           std::unique_ptr<DmaPoolInfo> pool, const AddrOffs& addr_offs);
  DmaAddr entry(int i) const;

  VornaHandlePtr handle_;
  std::shared_ptr<GPUDevice> gpu_;
  DmaAddrTable table_;
  std::unique_ptr<DmaPoolInfo> pool_;
  AddrOffs addr_offs_;
};

}  // namespace vorna
