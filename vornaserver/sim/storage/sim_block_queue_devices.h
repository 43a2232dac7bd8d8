// The members whose I/O queues the kernel driver serves itself, as those
// queues see them: a disk registered as a block device, and a fake drive's
// store. Each offers one namespace (id 1) of 512-byte logical blocks over its
// whole backing file, the geometry every registration gets.
#pragma once

#include <memory>

#include "vornaserver/sim/storage/sim_fake_drive_store.h"
#include "vornaserver/sim/storage/sim_io_queues.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna::sim {

// The namespace id the driver presents a block device's blocks under.
inline constexpr std::uint32_t kBlockNamespace = 1;

// A disk of the machine (a SCSI disk, or the disk of an NVMe namespace the
// inbox driver shows) on its own backing file: a disk of larger sectors
// takes transfers of whole sectors only; deallocate where the disk trims.
class DiskQueueDevice final : public IoQueueDevice {
 public:
  // `storage` takes the disk away on a `remove` fault.
  DiskQueueDevice(std::shared_ptr<SimDisk> disk, SimStorage& storage);

  bool present() const override { return disk_->present(); }
  std::uint64_t removals() const override { return disk_->removals(); }
  std::optional<IoNamespace> find_namespace(std::uint32_t nsid) const override;
  std::uint64_t max_transfer_bytes() const override { return 0; }
  NvmeQueueFaults& queue_faults() override { return disk_->queue_faults(); }
  void remove() override;

 private:
  std::shared_ptr<SimDisk> disk_;
  SimStorage& storage_;
};

// A fake drive's store: deallocate gives its blocks back.
class FakeQueueDevice final : public IoQueueDevice {
 public:
  explicit FakeQueueDevice(std::shared_ptr<SimFakeDriveStore> store) : store_(std::move(store)) {}

  bool present() const override { return store_->present(); }
  std::uint64_t removals() const override { return store_->removals(); }
  std::optional<IoNamespace> find_namespace(std::uint32_t nsid) const override;
  std::uint64_t max_transfer_bytes() const override { return 0; }
  NvmeQueueFaults& queue_faults() override { return store_->queue_faults(); }
  void remove() override { store_->set_present(false); }

 private:
  std::shared_ptr<SimFakeDriveStore> store_;
};

}  // namespace vorna::sim
