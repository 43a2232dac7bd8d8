// The simulated machine's NVMe controllers at work: a thread that serves the
// I/O queues of every controller the kernel driver has attached, as a real
// controller does on its own once its queues exist. A controller's queues
// are created anew (doorbells at 0) whenever the driver gives it an instance,
// resets it or turns doorbell forwarding on or off; a disabled or removed
// controller serves nothing until the driver resets it. One pulled out and
// pushed back in is a new device: whatever its old submission queues still
// hold (and its doorbells still say), it runs none of it, and serves again
// only once the driver has created its queues anew.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_nvme_io_queues.h"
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
  void stop();
  // One pass over every attached controller (the thread's step); true when
  // a command was taken or a completion posted.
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
  struct Served {
    Setup setup;
    std::unique_ptr<SimNvmeIoQueues> queues;
  };
  void run();
  Setup setup_of(const SimController& controller) const;
  std::vector<NvmeQueueSite> sites_of(const Setup& setup) const;

  SimKernelDriver& driver_;
  SimStorage& storage_;
  SimClock& clock_;
  std::map<std::string, std::shared_ptr<SimNvmeController>> by_nqn_;
  std::shared_ptr<SimDmaMemory> dma_;
  std::array<std::uint64_t, InstanceIds::kCount> forwarded_pages_{};  // by instance
  std::mutex serve_mutex_;  // one pass at a time
  std::map<std::string, Served> served_;  // by NQN
  // Each controller's removal count when the driver last created its queues.
  std::map<std::string, std::uint64_t> queues_made_at_;  // by NQN
  // Queue creations so far; changed under both the driver's lock and serve_mutex_.
  std::uint64_t creations_ = 0;
  std::mutex stop_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorna::sim
