// The kernel driver's DMA memory on the simulated machine: the two DMA pools
// (nodes of large, physically contiguous memory with a page-address table at
// the end of each), the preallocated buffers (IPC page, queue buffers,
// doorbell pages) and the register spaces of the NVMe controllers, all at fake
// physical addresses well away from process addresses.
//
// The memory is one shared-memory object, reserved on first use and committed
// page by page as it is touched. Mapping a range into the process creates a
// fresh view of it at a new address, as a driver's mapping does; unmapping
// takes exactly that view away, so a stale pointer faults. The views go one
// after the other into an address range reserved for them, whose addresses
// are never used twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vornaserver/gpu/shared/dma_pool_info.h"

namespace vorna::sim {

struct DmaLayout {
  std::vector<int> nodes = {0, 1, 2, 3};  // node numbers, in list order
  std::uint32_t kern_node_pages = 512;
  std::uint32_t kern_node_data_pages = 511;
  std::uint32_t gpu_node_pages = 512;
  std::uint32_t gpu_node_data_pages = 511;
};

class SimDmaMemory {
 public:
  static constexpr std::uint64_t kPhysicalBase = 0x1'0000'0000ull;
  static constexpr std::uint64_t kPage = 4096;
  // Register space of one NVMe controller: registers, then the doorbell page.
  static constexpr std::uint64_t kRegisterSpaceBytes = 4 * kPage;
  static constexpr int kRegisterSpaces = 32;

  explicit SimDmaMemory(DmaLayout layout = {});
  ~SimDmaMemory();
  SimDmaMemory(const SimDmaMemory&) = delete;
  SimDmaMemory& operator=(const SimDmaMemory&) = delete;

  // What GET_DMA_POOL answers.
  DmaPoolInfo pool_info();
  // What GET_PREALLOC_MEM answers: the buffers' physical addresses, then zeros.
  std::vector<std::uint64_t> prealloc_addresses();
  // The physical address of controller register space `i` (0 to 31).
  std::uint64_t register_space(int i);
  // Backs the register space of a controller that the driver places at
  // `physical` with one of the 32 register spaces: the same address keeps
  // the same memory. False when all are taken.
  bool attach_register_space(std::uint64_t physical);

  // A new view of [physical, physical + length) in the process; nullopt when
  // the range is not wholly inside the driver's memory.
  std::optional<std::uint64_t> map(std::uint64_t physical, std::uint64_t length);
  // Takes away the view that map() gave for exactly this physical address,
  // process address and length; false when there is none.
  bool unmap(std::uint64_t physical, std::uint64_t mapped, std::uint64_t length);
  std::size_t live_mappings() const;
  // The next map() of `physical` fails (a test's way to fail one mapping).
  void refuse_next_map(std::uint64_t physical);

  // The driver's own view of its memory (the simulated devices use it).
  std::uint8_t* own_view(std::uint64_t physical, std::uint64_t length);
  bool contains(std::uint64_t physical, std::uint64_t length) const;

 private:
  struct View {
    std::uint64_t physical;
    std::uint64_t length;
    void* base;  // page-aligned start of the view
    std::size_t bytes;
  };
  bool ensure_reserved();  // under the lock
  bool in_window(const void* base) const;
  // Whether [physical, physical + length) lies wholly in the memory object
  // at its own physical address.
  bool in_memory_object(std::uint64_t physical, std::uint64_t length) const;
  // Where [physical, physical + length) lies in the memory object; nullopt
  // when it is not wholly inside one of its parts.
  std::optional<std::uint64_t> offset_of(std::uint64_t physical, std::uint64_t length) const;
  std::uint64_t kern_node(int n) const;
  std::uint64_t gpu_node(int n) const;
  std::uint64_t prealloc_base() const;
  std::uint64_t register_base() const;

  const DmaLayout layout_;
  const std::uint64_t size_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint8_t* own_ = nullptr;
  // own_ once the memory and its tables are in place: a look at the main
  // range needs no lock then (every member transfer looks at each page).
  std::atomic<std::uint8_t*> reserved_{nullptr};
  std::uint8_t* window_ = nullptr;  // where the views go (see map())
  std::size_t window_used_ = 0;
  std::multimap<std::uint64_t, View> views_;  // by process address
  std::set<std::uint64_t> refused_;
  std::map<std::uint64_t, int> attached_;  // register space at a physical address -> slot
};

}  // namespace vorna::sim
