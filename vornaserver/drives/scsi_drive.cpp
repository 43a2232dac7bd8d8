/*
 * Brings up a SCSI-family disk: init_scsi finds its path by WWID, reads model, size and rotation,
 * and registers it through the shared block-device path. Cache and dealloc requests are never
 * passed to the disk.
 */
#include "vornaserver/drives/scsi_drive.h"

#include <spdlog/spdlog.h>

#include "vornaserver/drives/drive_led.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/scsi_disk.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

SCSIDrive::SCSIDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config)
    : RegisteredBlockDrive(services, config) {}

SCSIDrive::~SCSIDrive() {
  // The base destructor releases again, which does nothing once the instance is -1.
  release_block_device();
  remove_drive_led(*this);
}

int SCSIDrive::init_scsi(std::int32_t mode) {
  std::string wwid;
  std::uint64_t size = 0;
  if (scsi_get_path_by_wwid(guid_, dev_path_) != 0 ||
      scsi_get_dev_info(dev_path_, wwid, model_, &size, &rotational_) != 0) {
    // A disk that is not found, or whose details cannot be read, leaves the drive missing with
    // -22.
    return fail_missing();
  }
  return register_block_device(size, mode);
}

void SCSIDrive::update_led() { show_drive_led(*this); }

int SCSIDrive::dealloc() { return -os::kENOTSUP; }

int SCSIDrive::get_vwc(bool& enabled) {
  enabled = false;
  return 0;
}

int SCSIDrive::set_vwc(bool) { return 0; }

int SCSIDrive::hot_plugged() {
  // Runs in any state and redoes the lookup and registration.
  if (const int rc = init_scsi(kStateRecompute); rc != 0) {
    spdlog::error("PD{} hot_plugged: failed to initialize drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_str(state_));
  return 0;
}

}  // namespace vorna
