/*
 * Provides test drives built on VornaPhysicalDrive. MemoryDrive answers each abstract call at
 * once, records what it was asked, and serves internal I/O from a byte vector that grows as
 * needed. DriverIoDrive instead asks the kernel driver, through handle_, for the instance and
 * capacity of the controller named by guid_, and sends internal I/O there. drive_entry fills a
 * configuration entry with no disk group, no rebuild position and a 30000 ms timeout.
 */
#include "tests/support/test_drives.h"

#include <algorithm>
#include <cstring>

#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna::test {

MemoryDrive::MemoryDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config)
    : VornaPhysicalDrive(services, config) {}

void MemoryDrive::bring_up(std::int32_t instance, std::uint64_t sectors) {
  instance_ = instance;
  // The requested count goes through clamp_usable_sectors, and update_state then recomputes the
  // state from what was stored.
  usable_sectors_ = clamp_usable_sectors(sectors);
  update_state(kStateRecompute);
}

int MemoryDrive::get_doorbell_page(DmaAddr& page) {
  page = DmaAddr{};
  return 0;
}

int MemoryDrive::get_vwc(bool& enabled) {
  enabled = !has_flag(vornapi::PDF_VWC_OFF);
  return 0;
}

int MemoryDrive::set_vwc(bool enabled) {
  vwc_sets.push_back(enabled);
  return 0;
}

int MemoryDrive::internal_io(InternalIoRequest& request) {
  requests.push_back(request);
  // The request is recorded before the failure is returned, so failed requests still appear in
  // requests.
  if (io_failure != 0) return io_failure;
  if (request.direction == kInternalFlush) return 0;
  const std::uint64_t end = request.offset + request.length;
  // The vector grows with zeros up to offset plus length. For example, a 512-byte read at offset
  // 4096 makes it at least 4608 bytes and yields zeros wherever nothing was written.
  if (disk.size() < end) disk.resize(end, 0);
  // buffer_address is used as a pointer into this process's memory.
  auto* buffer = reinterpret_cast<std::uint8_t*>(request.buffer_address);
  if (request.direction == kInternalWrite) {
    std::memcpy(disk.data() + request.offset, buffer, request.length);
  } else {
    std::memcpy(buffer, disk.data() + request.offset, request.length);
  }
  return 0;
}

int MemoryDrive::hot_removed() {
  ++hot_removals;
  update_state(kStateMissing);
  instance_ = -1;
  return 0;
}

int MemoryDrive::next_device_answer() {
  // Because of the post-increment, the first call reads index 0. Once the list runs out, calls
  // answer 0; for example, answers {5} give 5, then 0, 0.
  const int call = device_calls++;
  return call < static_cast<int>(device_answers.size()) ? device_answers[call] : 0;
}

DriverIoDrive::DriverIoDrive(const DriveServices& services,
                             const vornapi::PhysicalDriveConfig& config)
    : MemoryDrive(services, config) {}

int DriverIoDrive::init() {
  driver::ControllerRecord record;
  record.nqn = guid_;
  int rc = -os::kENOMEM;
  // The driver answers -12 until it knows a controller bound a moment ago.
  for (int attempt = 0; attempt < 20 && rc == -os::kENOMEM; ++attempt) {
    rc = ioctl_query_pci_nvme(handle_, record);
  }
  if (rc < 0) {
    update_state(kStateMissing);
    return rc;
  }
  // The driver reports the sectors in front of the metadata area.
  bring_up(static_cast<std::int32_t>(record.instance), record.capacity_sectors);
  return 0;
}

int DriverIoDrive::internal_io(InternalIoRequest& request) {
  // The request is stamped with this drive's id and instance. It bypasses MemoryDrive's recording
  // and disk, and any nonzero result sets internal_io_failed_.
  request.drive_id = static_cast<std::uint32_t>(pd_id_);
  request.instance = static_cast<std::uint32_t>(instance_);
  const int rc = ioctl_pci_internal_io(handle_, request);
  if (rc != 0) internal_io_failed_ = true;
  return rc;
}

vornapi::PhysicalDriveConfig drive_entry(std::int32_t pd_id, const std::string& guid,
                                         vornapi::PhysicalDriveType type, std::uint32_t flags) {
  vornapi::PhysicalDriveConfig entry;
  entry.set_pd_id(pd_id);
  entry.set_dg_id(-1);
  entry.set_guid(guid);
  entry.set_pd_type(type);
  entry.set_flags(flags);
  entry.set_rebuild_pos(kNoRebuildPos);
  entry.set_timeout_ms(30000);
  return entry;
}

}  // namespace vorna::test
