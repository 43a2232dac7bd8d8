/*
 * Exposes a simulated disk, or the fake drive, as a queue device with one namespace,
 * kBlockNamespace, counted in fixed logical blocks. Any other namespace id finds nothing.
 */
#include "vornaserver/sim/storage/sim_block_queue_devices.h"

#include <algorithm>

#include "vornaserver/platform/driver_records.h"

namespace vorna::sim {
namespace {

constexpr std::uint32_t kLogicalBlock = 1u << driver::BlockDeviceRecord::kLbaShift;

}  // namespace

DiskQueueDevice::DiskQueueDevice(std::shared_ptr<SimDisk> disk, SimStorage& storage)
    : disk_(std::move(disk)), storage_(storage) {}

std::optional<IoNamespace> DiskQueueDevice::find_namespace(std::uint32_t nsid) const {
  if (nsid != kBlockNamespace) return std::nullopt;
  const auto& config = disk_->config();
  IoNamespace ns;
  ns.nsid = nsid;
  ns.block_size = kLogicalBlock;
  // A disk size that is not a multiple of the block size loses its remainder here.
  ns.blocks = disk_->size() / kLogicalBlock;
  ns.backing = disk_->backing_file();
  ns.deallocate = config.supports_trim;
  // Alignment counts logical blocks per sector: a 4096-byte sector over 512-byte blocks gives 8. A
  // sector smaller than a block would give 0, so it is raised to 1.
  ns.alignment = std::max<std::uint32_t>(config.sector_size / kLogicalBlock, 1);
  return ns;
}

// Removal only marks the disk absent in the storage, so it can be plugged back later.
void DiskQueueDevice::remove() { storage_.set_present(disk_->id(), false); }

std::optional<IoNamespace> FakeQueueDevice::find_namespace(std::uint32_t nsid) const {
  if (nsid != kBlockNamespace) return std::nullopt;
  IoNamespace ns;
  ns.nsid = nsid;
  ns.block_size = kLogicalBlock;
  ns.blocks = kFakeDriveBytes / kLogicalBlock;
  ns.backing = store_->backing();
  // The fake drive always accepts deallocation and keeps the default alignment.
  ns.deallocate = true;
  return ns;
}

}  // namespace vorna::sim
