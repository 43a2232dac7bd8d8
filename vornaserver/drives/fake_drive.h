// A drive without a device: it only takes an id from the kernel driver and has
// the size its configuration asks for. Used to build groups without disks.
#pragma once

#include "vornaserver/drives/vorna_physical_drive.h"

namespace vorna {

// The size of a fake drive whose configuration does not restrict it.
inline constexpr std::uint64_t kFakeDriveSectors = 0x80000000;

class FakeDrive final : public VornaPhysicalDrive {
 public:
  // Allocates the driver id (the drive is missing without one) and logs.
  FakeDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);
  // Frees the driver id.
  ~FakeDrive() override;

  int get_doorbell_page(DmaAddr& page) override;
  std::uint32_t get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  int dealloc() override;
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override;
  int hot_removed() override;
};

}  // namespace vorna
