/*
 * Registers an ordinary disk with the kernel driver as a block device, shared by several drive
 * types. register_block_device creates the device, takes its id as the instance and sets a fixed
 * geometry; release_block_device or hot_removed destroy it again. Calls to the driver address the
 * device by that instance, while internal I/O reads and writes the disk path directly.
 */
#include "vornaserver/drives/registered_block_drive.h"

#include <spdlog/spdlog.h>

#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/raw_io.h"

namespace vorna {

std::uint64_t block_device_usable_sectors(std::uint64_t size_bytes) {
  if (size_bytes <= kMinBlockDeviceBytes) return 0;
  // Division binds before the mask. 0x40000C00 bytes less 0x4000000 leaves 1006635008, which is
  // 1966084 sectors, rounded down to 1966080.
  return (size_bytes - kBlockMetadataReserve) / 512 & ~std::uint64_t{7};
}

DmaAddr forwarded_doorbell_page(const std::shared_ptr<DMASpace>& dma_space, std::int32_t instance) {
  // No DMA space yields an empty address.
  return dma_space ? dma_space->GetQueueInfo(instance) : DmaAddr{};
}

RegisteredBlockDrive::~RegisteredBlockDrive() {
  release_block_device();
  spdlog::info("PD{} destroyed: guid {}", pd_id_, guid_);
}

int RegisteredBlockDrive::get_doorbell_page(DmaAddr& page) {
  page = forwarded_doorbell_page(dma_space_, instance_);
  return 0;
}

int RegisteredBlockDrive::reset_device() {
  const int rc = ioctl_blk_reset(handle_, static_cast<std::uint32_t>(dg_id_),
                                 static_cast<std::uint32_t>(instance_));
  if (rc < 0) spdlog::error("Failed to reset PD{}", pd_id_);
  // Positive driver results are reported as success.
  return rc < 0 ? rc : 0;
}

int RegisteredBlockDrive::internal_io(InternalIoRequest& request) {
  // Only reads and writes are served; any other direction fails before the disk is touched.
  if (request.direction != kInternalRead && request.direction != kInternalWrite) {
    spdlog::error("Unknown internal req type {}", request.direction);
    return os::kFailed;
  }
  // The request's buffer address is used as a pointer in this process, and the transfer goes to
  // the disk path rather than through the driver.
  const int rc = dev_rw_at(dev_path_, reinterpret_cast<void*>(request.buffer_address),
                           request.offset, request.length, request.direction == kInternalRead);
  if (rc != 0) spdlog::error("PD{}: Failed to do internal IO: {}", pd_id_, rc);
  return rc;
}

int RegisteredBlockDrive::hot_removed() {
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::warn("PD{}/{} hotremoved in missing state", pd_id_, blk_record_.path.c_str());
    return -os::kEALREADY;
  }
  // The state is set first, yet the destroy below still runs because it checks only the instance,
  // not the state.
  update_state(kStateMissing);
  if (instance_ >= 0) ioctl_blk_destroy(handle_, static_cast<std::uint32_t>(instance_));
  instance_ = -1;
  blk_record_ = driver::BlockDeviceRecord{0, 0, {}, {}};
  return 0;
}

void RegisteredBlockDrive::forget_registration() {
  // The block record and the state are left as they are.
  instance_ = -1;
  nr_queues_ = 0;
  queue_len_ = 0;
  lba_shift_ = 0;
  usable_sectors_ = 0;
}

int RegisteredBlockDrive::fail_missing() {
  update_state(kStateMissing);
  return -os::kEINVAL;
}

int RegisteredBlockDrive::register_block_device(std::uint64_t size_bytes, std::int32_t mode,
                                                bool request_error) {
  if (size_bytes <= kMinBlockDeviceBytes) {
    spdlog::error("PD{} size too small: {}", pd_id_, size_bytes);
    return fail_missing();
  }
  // The record's path field holds at most 255 bytes and its terminator.
  if (dev_path_.size() >= driver::BlockDeviceRecord::Path::size) return fail_missing();
  driver::BlockDeviceRecord record;
  record.path = dev_path_;
  if (const int rc = ioctl_blk_create(handle_, record); rc < 0) {
    update_state(kStateMissing);
    // The caller chooses between the driver's error and a plain -22.
    return request_error ? rc : -os::kEINVAL;
  }
  blk_record_ = record;
  instance_ = static_cast<std::int32_t>(record.instance);
  // The geometry is the same for every registered disk; only the usable sectors depend on the
  // size.
  usable_sectors_ = clamp_usable_sectors(block_device_usable_sectors(size_bytes));
  nr_queues_ = kBlockQueues;
  queue_len_ = kBlockQueueLen;
  lba_shift_ = kBlockLbaShift;
  // update_state runs last, once every figure is in place.
  update_state(mode);
  return 0;
}

void RegisteredBlockDrive::release_block_device() {
  // A missing drive's device is not destroyed, but the instance and record are cleared either way,
  // so a second call does nothing.
  if (state_ != vornapi::PDS_MISSING && instance_ >= 0) {
    ioctl_blk_destroy(handle_, static_cast<std::uint32_t>(instance_));
  }
  instance_ = -1;
  blk_record_ = driver::BlockDeviceRecord{0, 0, {}, {}};
}

}  // namespace vorna
