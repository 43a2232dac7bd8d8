// A simulated NVMe controller serving its I/O queues (SimIoQueues): the
// commands name the controller's namespaces, a read or write moves at most
// what MDTS allows, deallocate is offered when ONCS has dataset management,
// and faults come from the controller's queue_faults().
#pragma once

#include <memory>

#include "vornaserver/sim/storage/sim_io_queues.h"
#include "vornaserver/sim/storage/sim_nvme.h"

namespace vorna::sim {

// The controller as its queues see it.
class NvmeQueueDevice final : public IoQueueDevice {
 public:
  // `remove` takes the controller away from the machine (a fault's
  // removal); without one it just leaves.
  NvmeQueueDevice(std::shared_ptr<SimNvmeController> controller, std::function<void()> remove);

  bool present() const override { return controller_->present(); }
  std::uint64_t removals() const override { return controller_->removals(); }
  std::optional<IoNamespace> find_namespace(std::uint32_t nsid) const override;
  std::uint64_t max_transfer_bytes() const override;
  NvmeQueueFaults& queue_faults() override { return controller_->queue_faults(); }
  void remove() override;

 private:
  std::shared_ptr<SimNvmeController> controller_;
  std::function<void()> remove_;
};

class SimNvmeIoQueues final : public SimIoQueues {
 public:
  // Takes the controller away from the machine (a fault's removal).
  using Remove = std::function<void()>;

  SimNvmeIoQueues(std::shared_ptr<SimDmaMemory> dma, std::shared_ptr<SimNvmeController> controller,
                  Now now, Remove remove);
};

}  // namespace vorna::sim
