// A simulated NVMe controller serving its I/O queues: it watches the tail
// doorbells of its submission queues, takes each new command (read, write,
// flush, deallocate) and runs it on the namespace's backing file with the
// data where the command's PRPs point in the kernel driver's DMA memory, and
// posts a completion with the queue's phase tag, never overrunning the
// completion queue's head doorbell. A removed controller takes and posts
// nothing. Faults come from the controller's queue_faults().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/sim/driver/sim_dma_memory.h"
#include "vornaserver/sim/storage/sim_nvme.h"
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

// The I/O queues 1 to `count` of the driver's controller `instance`, of
// `depth` entries each: the buffers the driver preallocated for them, the
// doorbells in `doorbell_page` `stride` bytes apart (the NVMe places: 2q and
// 2q + 1 strides in).
std::vector<NvmeQueueSite> drive_queue_sites(SimDmaMemory& dma, std::uint32_t instance,
                                             std::uint32_t count, std::uint32_t depth,
                                             std::uint64_t doorbell_page, std::uint32_t stride);

// Sets the doorbells of `sites` to 0, as a controller does when its queues
// are created.
void zero_doorbells(SimDmaMemory& dma, const std::vector<NvmeQueueSite>& sites);

class SimNvmeIoQueues {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // Takes the controller away from the machine (a fault's removal).
  using Remove = std::function<void()>;

  SimNvmeIoQueues(std::shared_ptr<SimDmaMemory> dma, std::shared_ptr<SimNvmeController> controller,
                  Now now, Remove remove);

  // Serves the queues at `sites` from their start (their doorbells at 0):
  // every head and tail at 0, phase 1, held completions dropped. A site
  // outside the DMA memory is left out.
  void reset(const std::vector<NvmeQueueSite>& sites);

  // One pass: posts the held completions now due, then takes every command
  // the tail doorbells show while the completion queues have room. True
  // when it took or posted anything.
  bool serve();

  std::size_t queue_count() const { return queues_.size(); }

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
  };
  // What running a command gives: its status field, and whether a
  // completion comes at all (not once the controller was removed).
  struct Outcome {
    std::uint16_t status = 0;
    bool completes = true;
    std::chrono::milliseconds hold{0};
  };

  bool serve_queue(Queue& q);
  bool post_due(Queue& q);
  std::uint32_t free_completion_slots(const Queue& q) const;
  void post(Queue& q, NvmeCompletion entry);
  // A command read from its entry: what it asks for, or why it cannot run.
  struct Decoded {
    std::uint16_t status = 0;
    QueueCommandMade made;
    const NvmeNamespaceConfig* ns = nullptr;
    std::vector<NvmeDsmRange> ranges;  // a deallocate's
  };
  Outcome run(const NvmeSubmission& command);
  Decoded decode(const NvmeSubmission& command) const;
  std::uint16_t execute(const NvmeSubmission& command, const Decoded& d);
  std::uint16_t transfer(const NvmeSubmission& command, const Decoded& d);

  std::shared_ptr<SimDmaMemory> dma_;
  std::shared_ptr<SimNvmeController> controller_;
  Now now_;
  Remove remove_;
  std::vector<Queue> queues_;
};

}  // namespace vorna::sim
