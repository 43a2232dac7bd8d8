/*
 * Adapts a SimNvmeController to the IoQueueDevice view that SimIoQueues serves its queues through.
 * Presence, removal counts and queue faults are read from the controller itself, and namespaces
 * are looked up in its config on each call. SimNvmeIoQueues only wraps the controller and its
 * removal callback in an NvmeQueueDevice before handing it to the base class.
 */
#include "vornaserver/sim/storage/sim_nvme_io_queues.h"

#include "vornaserver/gpu/engine/nvme_commands.h"

namespace vorna::sim {

NvmeQueueDevice::NvmeQueueDevice(std::shared_ptr<SimNvmeController> controller,
                                 std::function<void()> remove)
    : controller_(std::move(controller)), remove_(std::move(remove)) {}

std::optional<IoNamespace> NvmeQueueDevice::find_namespace(std::uint32_t nsid) const {
  // Linear scan of the configured namespaces; the first entry with a matching nsid wins, and an
  // unknown nsid yields nullopt.
  for (const auto& ns : controller_->config().namespaces) {
    if (ns.nsid != nsid) continue;
    IoNamespace out;
    out.nsid = nsid;
    out.block_size = ns.block_size();
    out.blocks = ns.nsze;
    out.backing = controller_->namespace_backing(nsid);
    // Deallocate is offered per namespace only when the controller's ONCS has the dataset
    // management bit.
    out.deallocate = controller_->supports_dataset_management();
    return out;
  }
  return std::nullopt;
}

std::uint64_t NvmeQueueDevice::max_transfer_bytes() const {
  // MDTS is a power of two of pages; 0 means no limit.
  const std::uint8_t mdts = controller_->config().mdts;
  // A shift of 32 or more would lose the value in 64 bits, so it is treated as no limit; mdts 7
  // gives 128 pages.
  if (mdts == 0 || mdts >= 32) return 0;
  return std::uint64_t{engine::kNvmePageBytes} << mdts;
}

void NvmeQueueDevice::remove() {
  if (remove_) {
    remove_();
  } else {
    // Marking it absent counts one removal in set_present only if it was present before.
    controller_->set_present(false);
  }
}

SimNvmeIoQueues::SimNvmeIoQueues(std::shared_ptr<SimDmaMemory> dma,
                                 std::shared_ptr<SimNvmeController> controller, Now now,
                                 Remove remove)
    : SimIoQueues(std::move(dma),
                  std::make_shared<NvmeQueueDevice>(std::move(controller), std::move(remove)),
                  std::move(now)) {}

}  // namespace vorna::sim
