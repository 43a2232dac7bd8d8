// The simulated machine's NVMe controllers at work: each controller serves
// the I/O queues the kernel driver has set up for it on a thread of its own,
// as a real controller does on its own once its queues exist, and sleeps
// while its doorbells do not move. A controller's queues
// are created anew (doorbells at 0) whenever the driver gives it an instance,
// resets it or turns doorbell forwarding on or off; a disabled or removed
// controller serves nothing until the driver resets it. One pulled out and
// pushed back in is a new device: whatever its old submission queues still
// hold (and its doorbells still say), it runs none of it, and serves again
// only once the driver has created its queues anew.
//
// A controller also takes a ring of its doorbells on the ringer's thread (the
// simulated GPU's engine rings through the wake lines, sim_wake_lines.h):
// the pass runs right there unless it cannot at once (another pass running,
// faults armed, commands left over), and the controller's own thread serves
// whatever the ringer left.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_nvme_io_queues.h"
#include "vornaserver/sim/storage/sim_queue_poller.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/sim/windows/sim_clock.h"

namespace vorna::sim {

class SimNvmeQueueService {
 public:
  SimNvmeQueueService(SimKernelDriver& driver, SimStorage& storage, SimClock& clock);
  ~SimNvmeQueueService();
  SimNvmeQueueService(const SimNvmeQueueService&) = delete;
  SimNvmeQueueService& operator=(const SimNvmeQueueService&) = delete;

  void start();
  // Ends the controllers' threads; rings are no longer served on the
  // ringer's thread either, until a pass (serve_once) sets that up again.
  void stop();
  // One pass over every attached controller (what each controller's thread
  // does, one step); true when a command was taken or a completion posted.
  bool serve_once();

 private:
  // What a controller's queues were set up for; a change starts them afresh.
  struct Setup {
    std::uint32_t instance = 0;
    int resets = 0;
    int doorbell_setups = 0;
    int doorbell_clears = 0;
    bool forwarding = false;
    std::uint64_t doorbell_page = 0;
    std::uint32_t stride = 0;
    std::uint32_t queues = 0;
    std::uint32_t depth = 0;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  // What a pass saw of the driver's state, kept until the state changes.
  struct Look {
    std::uint64_t changes = ~std::uint64_t{0};  // the driver's state_changes() then
    std::optional<Setup> seen;
    std::uint64_t creations = 0;
  };
  // One controller's service.
  struct Lane {
    std::string nqn;
    std::shared_ptr<SimNvmeController> controller;
    std::mutex look_mutex;  // `look`; taken alone
    Look look;
    std::mutex mutex;  // one pass at a time
    std::optional<Setup> setup;
    std::unique_ptr<SimNvmeIoQueues> queues;
    // The controller's removal count when the driver last created its queues.
    std::optional<std::uint64_t> queues_made_at;
    // Queue creations so far; changed under both the driver's lock and `mutex`.
    std::uint64_t creations = 0;
    std::unique_ptr<QueuePoller> poller;  // serves this lane alone
    // The poller's line on the doorbell page of the queues served (goes before the poller).
    SimWakeListener doorbells;
    // The pass a ringer runs on its own thread; goes first of all, waiting
    // for a ringer's pass in progress. Replaced under `mutex`, let go outside it.
    SimServedDoorbells served;
  };
  // A pass of the lane's own thread (`inline_pass` false: waits for a pass
  // in progress) or of a ringer (true: only when no other pass runs).
  // True when it took or posted anything; for a ringer, when it served and
  // left nothing for the lane's thread.
  bool serve_lane(Lane& lane, bool inline_pass);
  Look look_at(Lane& lane);
  Setup setup_of(const SimController& controller) const;
  std::vector<NvmeQueueSite> sites_of(const Setup& setup) const;

  SimKernelDriver& driver_;
  SimStorage& storage_;
  SimClock& clock_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // by NQN, fixed at construction
  std::shared_ptr<SimDmaMemory> dma_;
  std::array<std::uint64_t, InstanceIds::kCount> forwarded_pages_{};  // by instance
};

}  // namespace vorna::sim
