/*
 * Tells the drive factory how to build each kind by type. NVMe PCI and fake drives are only
 * constructed, while fabric, SCSI and generic block drives are constructed and then initialised
 * with their state kept. The factory's table is keyed by type, so each registration replaces any
 * earlier builder for that type.
 */
#include "vornaserver/drives/drive_kinds.h"

#include <spdlog/spdlog.h>

#include <type_traits>

#include "vornaserver/drives/block_device_drive.h"
#include "vornaserver/drives/fake_drive.h"
#include "vornaserver/drives/nvme_fabric_drive.h"
#include "vornaserver/drives/nvme_pci_drive.h"
#include "vornaserver/drives/scsi_drive.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

void log_created(const VornaPhysicalDrive& d) {
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", d.pd_id(), d.guid(),
               pd_state_str(d.state()), d.nr_queues(), d.queue_len());
}

// A kind that is built first and initialised after: whatever the
// initialisation answers, the drive is returned (missing when it failed).
template <class Drive, int (Drive::*init)(std::int32_t)>
PhysicalDrivePtr build_then_init(const DriveServices& services,
                                 const vornapi::PhysicalDriveConfig& config) {
  auto drive = std::make_shared<Drive>(services, config);
  // A failed initialisation is not logged here, and the drive is still returned in whatever state
  // the init left it.
  if (((*drive).*init)(kStateKeep) == 0) {
    // Generic block drives also log their usable sectors, which come from the size init_blk
    // measured on the device.
    if constexpr (std::is_same_v<Drive, BlockDeviceDrive>) {
      spdlog::info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", drive->pd_id(),
                   drive->guid(), pd_state_str(drive->state()), drive->nr_queues(),
                   drive->queue_len(), drive->usable_sectors());
    } else {
      log_created(*drive);
    }
  }
  return drive;
}

template <class Drive>
PhysicalDrivePtr build(const DriveServices& services, const vornapi::PhysicalDriveConfig& config) {
  return std::make_shared<Drive>(services, config);
}

}  // namespace

void register_drive_kinds() {
  register_drive_builder(vornapi::PDT_NVME_PCI, build<NVMePCIDrive>);
  register_drive_builder(vornapi::PDT_NVME_FABRIC,
                         build_then_init<NVMeFabricDrive, &NVMeFabricDrive::init_fabric>);
  register_drive_builder(vornapi::PDT_SCSI, build_then_init<SCSIDrive, &SCSIDrive::init_scsi>);
  register_drive_builder(vornapi::PDT_FAKE, build<FakeDrive>);
  register_drive_builder(vornapi::PDT_GENERIC_BLK,
                         build_then_init<BlockDeviceDrive, &BlockDeviceDrive::init_blk>);
}

}  // namespace vorna
