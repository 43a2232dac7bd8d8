// The kernel driver serving the I/O queues of the members it registered
// itself, as it does for the GPU on its own once it has created them: every
// block device (the disk of the machine whose physical-device-object name it
// was registered by, on that disk's own backing file) and every fake drive
// (the store the driver keeps its blocks in). A member's queues are those
// the registration gives: queues 1 to 65 of 512 entries each, 512-byte
// logical blocks, the preallocated buffers of its instance and its doorbells
// in the instance's forwarded doorbell page (stride 4).
//
// The driver creates them anew (doorbells 0, heads and tails 0, phase 1)
// when it registers a block device or resets it, and when it hands out a
// fake drive's id or learns that the GPU has put the fake drive's queues down
// (sim_driver_groups.cpp). Queues created while the member was there serve
// nothing once it has left, even when it comes back; a member whose disk the
// machine does not have (or not as a disk of its own) is served nothing.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_io_queues.h"
#include "vornaserver/sim/storage/sim_queue_poller.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/sim/windows/sim_clock.h"

namespace vorna::sim {

class SimBlockQueueService {
 public:
  SimBlockQueueService(SimKernelDriver& driver, SimStorage& storage, SimClock& clock);
  ~SimBlockQueueService();
  SimBlockQueueService(const SimBlockQueueService&) = delete;
  SimBlockQueueService& operator=(const SimBlockQueueService&) = delete;

  void start();
  void stop();
  // One pass over every member's queues (the thread's step); true when a
  // command was taken or a completion posted.
  bool serve_once();

 private:
  // The device behind `instance` as the driver registered it; null when
  // the machine has none to serve.
  std::shared_ptr<IoQueueDevice> device_of(const DriverState& state, std::uint32_t instance);
  std::vector<NvmeQueueSite> sites_of(std::uint32_t instance) const;

  SimKernelDriver& driver_;
  SimStorage& storage_;
  SimClock& clock_;
  std::shared_ptr<SimDmaMemory> dma_;
  std::array<std::uint64_t, InstanceIds::kCount> doorbell_pages_{};  // by instance
  std::mutex serve_mutex_;  // one pass at a time
  std::map<std::uint32_t, std::unique_ptr<SimIoQueues>> served_;  // by instance
  // Queue creations so far; changed under both the driver's lock and serve_mutex_.
  std::uint64_t creations_ = 0;
  QueuePoller poller_{[this] { return serve_once(); }};
  // The poller's line on each served member's doorbell page (goes before the poller).
  std::map<std::uint32_t, SimWakeListener> listening_;  // by instance
};

}  // namespace vorna::sim
