// Drive kinds for tests and benchmarks of the base class and the metadata
// code, standing in for the concrete kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vornaserver/drives/vorna_physical_drive.h"

namespace vorna::test {

// Every abstract operation answers plainly; internal I/O goes to `disk`, a
// byte vector that grows on demand; reset_device and disable_device answer
// from `device_answers` (then 0). Records what the base called.
class MemoryDrive : public VornaPhysicalDrive {
 public:
  MemoryDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);

  // Gives the drive an instance and `sectors` usable sectors, state derived.
  void bring_up(std::int32_t instance, std::uint64_t sectors);

  int get_doorbell_page(DmaAddr& page) override;
  std::uint32_t get_doorbell_stride() override { return 4; }
  bool is_rotational() override { return false; }
  void update_led() override { ++led_updates; }
  int reset_device() override { return next_device_answer(); }
  int disable_device() override { return next_device_answer(); }
  int dealloc() override { return 0; }
  int get_vwc(bool& enabled) override;
  int set_vwc(bool enabled) override;
  int internal_io(InternalIoRequest& request) override;
  int hot_plugged() override { return 0; }
  int hot_removed() override;

  std::vector<std::uint8_t> disk;
  std::vector<InternalIoRequest> requests;
  std::vector<int> device_answers;
  int device_calls = 0;
  int led_updates = 0;
  int hot_removals = 0;
  std::vector<bool> vwc_sets;
  // Fails every internal I/O with this result when not 0.
  int io_failure = 0;

 private:
  int next_device_answer();
};

// An NVMe drive on the simulated kernel driver: the driver's instance for the
// controller named by the drive's GUID, the capacity the driver reports, and
// internal I/O sent to the driver, which keeps the bytes in the namespace's
// backing file.
class DriverIoDrive : public MemoryDrive {
 public:
  DriverIoDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config);
  // 0, or the driver query's negative result (the drive then stays missing).
  int init();
  int internal_io(InternalIoRequest& request) override;
};

// The configuration entry of a drive.
vornapi::PhysicalDriveConfig drive_entry(std::int32_t pd_id, const std::string& guid,
                                         vornapi::PhysicalDriveType type, std::uint32_t flags = 0);

}  // namespace vorna::test
