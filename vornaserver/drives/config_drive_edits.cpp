// The parts of the configuration store that run drive code: Save's drive
// half and the edits that read a live drive. They live with the drives so
// that the configuration library never links the drive code above it.
#include <spdlog/spdlog.h>

#include "vornaserver/config/vorna_config.h"
#include "vornaserver/drives/metadata_mirror.h"
#include "vornaserver/drives/vorna_physical_drive.h"

namespace vorna {

int VornaConfig::Save(const PhysicalDriveMap* drives) {
  std::string bytes;
  if (const int rc = save_file(&bytes); rc < 0) return rc;
  if (drives == nullptr) return 0;
  return write_config_metadata(*drives, bytes, message_.uuid_low(), message_.uuid_high());
}

void VornaConfig::SetBackupSlot(const std::shared_ptr<VornaPhysicalDrive>& drive) {
  SetBackupSlot(drive->pd_id(), drive->slot_bdf());
}

void VornaConfig::UpdatePhysicalDrive(const std::shared_ptr<VornaPhysicalDrive>& drive) {
  auto& drives = *message_.mutable_pd_map_v3();
  const auto entry = drives.find(drive->pd_id());
  if (entry == drives.end()) {
    // A lookup never makes an entry: a drive without one is a caller's fault.
    spdlog::error("PD{}: no configuration entry to update", drive->pd_id());
    return;
  }
  entry->second.set_dg_id(drive->dg_id());
  entry->second.set_flags(drive->flags());
  entry->second.set_rebuild_pos(drive->rebuild_pos());
  entry->second.set_timeout_ms(drive->timeout_ms());
}

}  // namespace vorna
