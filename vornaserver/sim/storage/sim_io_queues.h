// A device serving NVMe-shaped I/O queues, whatever the device is: it
// watches the tail doorbells of its submission queues, takes each new
// command (read, write, flush, deallocate) and runs it on the backing file
// of the namespace the command names, with the data where the command's
// PRPs point in the kernel driver's DMA memory, and posts a completion with
// the queue's phase tag, never overrunning the completion queue's head
// doorbell. An NVMe controller serves its own queues this way; the kernel
// driver serves those of the block devices and fake drives it registered.
//
// The device behind the queues (IoQueueDevice) says what its namespaces
// are, whether it is there, and which faults its commands meet. Queues are
// tied to the device as it was when they were created: once it has left,
// even if it came back since, they serve nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/sim/driver/sim_dma_memory.h"
#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/sim/storage/sim_nvme_queue_faults.h"

namespace vorna::sim {

// Where one I/O queue pair lives, by driver (physical) addresses.
struct NvmeQueueSite {
  std::uint16_t queue_id = 0;
  std::uint32_t depth = 0;
  std::uint64_t sq = 0;
  std::uint64_t cq = 0;
  std::uint64_t sq_tail_doorbell = 0;
  std::uint64_t cq_head_doorbell = 0;
  friend bool operator==(const NvmeQueueSite&, const NvmeQueueSite&) = default;
};

// The I/O queues 1 to `count` of the driver's member `instance`, of `depth`
// entries each: the buffers the driver preallocated for them, the doorbells
// in `doorbell_page` `stride` bytes apart (the NVMe places: 2q and 2q + 1
// strides in).
std::vector<NvmeQueueSite> drive_queue_sites(SimDmaMemory& dma, std::uint32_t instance,
                                             std::uint32_t count, std::uint32_t depth,
                                             std::uint64_t doorbell_page, std::uint32_t stride);

// Sets the doorbells of `sites` to 0, as a device does when its queues are
// created.
void zero_doorbells(SimDmaMemory& dma, const std::vector<NvmeQueueSite>& sites);

// A namespace as the queues reach it: its blocks live in `backing` from
// byte 0 on.
struct IoNamespace {
  std::uint32_t nsid = 0;
  std::uint32_t block_size = 0;  // bytes per logical block
  std::uint64_t blocks = 0;
  std::shared_ptr<SparseBacking> backing;
  // Whether dataset management (deallocate) is offered.
  bool deallocate = false;
  // The alignment, in logical blocks, a transfer must keep (a disk of
  // larger sectors than its logical blocks); 1: none.
  std::uint32_t alignment = 1;
};

class IoQueueDevice {
 public:
  virtual ~IoQueueDevice() = default;
  virtual bool present() const = 0;
  // How often the device has left so far.
  virtual std::uint64_t removals() const = 0;
  virtual std::optional<IoNamespace> find_namespace(std::uint32_t nsid) const = 0;
  // The most bytes one read or write may move; 0: no limit.
  virtual std::uint64_t max_transfer_bytes() const = 0;
  virtual NvmeQueueFaults& queue_faults() = 0;
  // A `remove` fault: the device leaves with everything it shows.
  virtual void remove() = 0;
};

class SimIoQueues {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  SimIoQueues(std::shared_ptr<SimDmaMemory> dma, std::shared_ptr<IoQueueDevice> device, Now now);
  virtual ~SimIoQueues() = default;

  // Serves the queues at `sites` from their start (their doorbells at 0):
  // every head and tail at 0, phase 1, held completions dropped; the device
  // as it is now. A site outside the DMA memory is left out.
  void reset(const std::vector<NvmeQueueSite>& sites);

  // One pass: posts the held completions now due, then takes every command
  // the tail doorbells show while the completion queues have room. True
  // when it took or posted anything.
  bool serve();
  // Whether the last pass left nothing for a later one on its own account:
  // no command kept back for want of completion slots, no completion held
  // back. (Commands rung in since are their ringer's to report.)
  bool settled() const;

  std::size_t queue_count() const { return queues_.size(); }
  const IoQueueDevice& device() const { return *device_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    NvmeCompletion entry;
  };
  struct Queue {
    NvmeQueueSite site;
    std::uint8_t* sq = nullptr;
    std::uint8_t* cq = nullptr;
    std::uint32_t* sq_tail = nullptr;
    std::uint32_t* cq_head = nullptr;
    std::uint32_t sq_head = 0;
    std::uint32_t cq_tail = 0;
    std::uint16_t phase = 1;
    std::vector<Held> held;
    bool posted = false;  // completions posted since the consumer was last woken
    bool stalled = false;  // the last pass left commands for want of completion slots
  };
  // What running a command gives: its status field, and whether a
  // completion comes at all (not once the device was removed).
  struct Outcome {
    std::uint16_t status = 0;
    bool completes = true;
    std::chrono::milliseconds hold{0};
  };
  // A command read from its entry: what it asks for, or why it cannot run.
  struct Decoded {
    std::uint16_t status = 0;
    QueueCommandMade made;
    IoNamespace ns;
    std::vector<NvmeDsmRange> ranges;  // a deallocate's
  };

  // Whether the device these queues were created on is still there.
  bool alive() const;
  bool serve_queue(Queue& q);
  bool post_due(Queue& q);
  std::uint32_t free_completion_slots(const Queue& q) const;
  void post(Queue& q, NvmeCompletion entry);
  Outcome run(const NvmeSubmission& command);
  Decoded decode(const NvmeSubmission& command) const;
  void decode_transfer(const NvmeSubmission& command, Decoded& d) const;
  void decode_deallocate(const NvmeSubmission& command, Decoded& d) const;
  std::uint16_t execute(const NvmeSubmission& command, const Decoded& d);
  std::uint16_t transfer(const NvmeSubmission& command, const Decoded& d);

  std::shared_ptr<SimDmaMemory> dma_;
  std::shared_ptr<IoQueueDevice> device_;
  Now now_;
  std::uint64_t removals_ = 0;  // the device's, when the queues were created
  std::vector<Queue> queues_;
};

}  // namespace vorna::sim
