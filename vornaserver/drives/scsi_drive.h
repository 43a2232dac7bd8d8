// A SCSI, SAS or SATA disk under the RAID, found by its WWID ("t10." or
// "naa." text) and registered with the kernel driver as a block device.
#pragma once

#include "vornaserver/drives/registered_block_drive.h"

namespace vorna {

class SCSIDrive final : public RegisteredBlockDrive {
 public:
  // Base construction only; the factory then runs init_scsi.
  SCSIDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);
  // Returns the slot LED to normal.
  ~SCSIDrive() override;

  // Finds the disk, reads its identity and size and registers it; `mode` goes
  // to update_state. 0, or -22 with the drive missing.
  int init_scsi(std::int32_t mode);

  bool is_rotational() override { return rotational_; }
  void update_led() override;
  int dealloc() override;
  // The cache counts as off; nothing is ever switched.
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int hot_plugged() override;

 private:
  bool rotational_ = false;
};

}  // namespace vorna
