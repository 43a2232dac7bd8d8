// What the SCSI, NVMe-fabric and block-device drives share: each registers an
// ordinary disk with the kernel driver as a block device (kind 65), whose id
// becomes the drive's instance; the driver then serves that disk's I/O for the
// GPU through its own queues. The server's own I/O goes to the disk directly.
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/driver_records.h"

namespace vorna {

// Registered disks must be larger than this many bytes.
inline constexpr std::uint64_t kMinBlockDeviceBytes = 0x7FFFFFF;
// Bytes at the end of a registered disk kept back for the metadata area.
inline constexpr std::uint64_t kBlockMetadataReserve = 0x4000000;
// Queue geometry of every registered disk (and of the fake drive), as the
// driver serves it.
inline constexpr std::int32_t kBlockQueues = driver::BlockDeviceRecord::kQueues;
inline constexpr std::int32_t kBlockQueueLen = driver::BlockDeviceRecord::kQueueLength;
inline constexpr std::int32_t kBlockLbaShift = driver::BlockDeviceRecord::kLbaShift;

// The sectors a drive made of a registered disk of `size_bytes` can give a
// group: the disk less its metadata area, in whole 4 KiB blocks; 0 for a disk
// too small to be registered.
std::uint64_t block_device_usable_sectors(std::uint64_t size_bytes);

// The doorbell page the DMA space keeps for `instance`, where the kernel
// driver forwards the doorbells of the drive's queues.
DmaAddr forwarded_doorbell_page(const std::shared_ptr<DMASpace>& dma_space, std::int32_t instance);

class RegisteredBlockDrive : public VornaPhysicalDrive {
 public:
  // Takes the block device back from the driver unless the drive is missing.
  ~RegisteredBlockDrive() override;

  int get_doorbell_page(DmaAddr& page) override;
  std::uint32_t get_doorbell_stride() override { return 4; }
  int reset_device() override;
  int internal_io(InternalIoRequest& request) override;
  int hot_removed() override;

  const driver::BlockDeviceRecord& blk_record() const { return blk_record_; }

 protected:
  using VornaPhysicalDrive::VornaPhysicalDrive;

  // Clears what an earlier registration left: no instance, no geometry.
  void forget_registration();
  // Registers `dev_path` of `size_bytes` and takes the geometry; `mode` goes to
  // update_state. A disk too small or a refused registration leaves the drive
  // missing; -22, or the request's error when `request_error` is set.
  int register_block_device(std::uint64_t size_bytes, std::int32_t mode, bool request_error = false);
  // BLK_DESTROY of a registered, present drive; then no instance and a zero record.
  void release_block_device();
  // Marks the drive missing; -22 for the callers' failed steps.
  int fail_missing();

  driver::BlockDeviceRecord blk_record_{0, 0, {}, {}};
};

}  // namespace vorna
