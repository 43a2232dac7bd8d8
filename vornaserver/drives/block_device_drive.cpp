/*
 * Brings a generic block device into service: init_blk takes the device path from the guid, polls
 * the device's size until it is non-zero or the drive's time-out runs out, and registers that size
 * with the caller's mode. hot_plugged reruns init_blk with the state recomputed and logs the
 * result; discard and the write-cache commands answer not-supported.
 */
#include "vornaserver/drives/block_device_drive.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/scsi_disk.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

BlockDeviceDrive::BlockDeviceDrive(const DriveServices& services,
                                   const vornapi::PhysicalDriveConfig& config)
    : RegisteredBlockDrive(services, config) {}

int BlockDeviceDrive::init_blk(std::int32_t mode) {
  forget_registration();
  // The prefix's length is stripped without comparing its characters, so "vorna.blk:/dev/sdb"
  // gives "/dev/sdb", and a guid no longer than the prefix gives an empty path.
  dev_path_ = guid_.size() > kBlockGuidPrefix.size() ? guid_.substr(kBlockGuidPrefix.size())
                                                     : std::string();
  // One query a second within the time-out; none at all without one.
  const std::uint32_t attempts = (timeout_ms_ + 999) / 1000;
  std::uint64_t size = 0;
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (get_dev_size(dev_path_, &size) == 0 && size != 0) break;
    size = 0;
    os::clock().sleep(std::chrono::seconds(1));
  }
  if (size == 0) return fail_missing();
  model_ = "VORNA_Generic_Blk";
  return register_block_device(size, mode);
}

int BlockDeviceDrive::dealloc() { return -os::kENOTSUP; }
int BlockDeviceDrive::get_vwc(bool&) { return -os::kENOTSUP; }
int BlockDeviceDrive::set_vwc(bool) { return -os::kENOTSUP; }

int BlockDeviceDrive::hot_plugged() {
  if (const int rc = init_blk(kStateRecompute); rc != 0) return rc;
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id_, guid_,
               dev_path_, pd_state_str(state_), nr_queues_, queue_len_);
  return 0;
}

}  // namespace vorna
