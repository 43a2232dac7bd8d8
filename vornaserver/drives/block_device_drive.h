// Any block device under the RAID, named by its device path behind the
// prefix "vorna.blk:" of its guid and registered with the kernel driver.
#pragma once

#include <string_view>

#include "vornaserver/drives/registered_block_drive.h"

namespace vorna {

inline constexpr std::string_view kBlockGuidPrefix = "vorna.blk:";

class BlockDeviceDrive final : public RegisteredBlockDrive {
 public:
  // Base construction only; the factory then runs init_blk.
  BlockDeviceDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);

  // Measures the device (once a second within the drive's time-out) and
  // registers it; `mode` goes to update_state. 0, or -22 with the drive missing.
  int init_blk(std::int32_t mode);

  bool is_rotational() override { return rotational_; }
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int hot_plugged() override;

 private:
  bool rotational_ = false;  // never learnt on this platform
};

}  // namespace vorna
