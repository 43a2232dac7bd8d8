// An NVMe namespace reached through a fabric transport, found by its WWID in
// the disk inventory and registered with the kernel driver as a block device.
// Trim and the volatile write cache go to the namespace as NVMe commands.
#pragma once

#include "vornaserver/drives/registered_block_drive.h"

namespace vorna {

class NVMeFabricDrive final : public RegisteredBlockDrive {
 public:
  // Base construction only; the factory then runs init_fabric.
  NVMeFabricDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);

  // Looks the namespace up in the disk inventory and registers it; `mode`
  // goes to update_state. 0 also for a namespace the inventory does not list
  // (the drive is then missing); the inventory's or the registration's
  // error; -22 for a disk too small.
  int init_fabric(std::int32_t mode);

  bool is_rotational() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int hot_plugged() override;

  std::uint64_t id_caps() const { return id_caps_; }
  std::uint32_t nsid() const { return nsid_; }

 private:
  std::uint64_t id_caps_ = 0;
  std::uint32_t nsid_ = 0;
};

}  // namespace vorna
