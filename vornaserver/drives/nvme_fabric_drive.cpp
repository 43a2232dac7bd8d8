/*
 * Brings up an NVMe namespace reached over a fabric. init_fabric resolves the drive's guid through
 * the disk inventory to a controller NQN and a namespace id, then registers the namespace's device
 * path through the shared block-device registration. The identify capabilities read after
 * registration decide whether dealloc is allowed. They also feed the cache get and set calls,
 * which go straight to the namespace device.
 */
#include "vornaserver/drives/nvme_fabric_drive.h"

#include <spdlog/spdlog.h>

#include "vornaserver/drives/nvme_cache_ops.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

NVMeFabricDrive::NVMeFabricDrive(const DriveServices& services,
                                 const vornapi::PhysicalDriveConfig& config)
    : RegisteredBlockDrive(services, config) {}

int NVMeFabricDrive::init_fabric(std::int32_t mode) {
  // Clears instance and geometry first, so a failed or missing lookup keeps no figures from an
  // earlier registration.
  forget_registration();
  SystemDiskList list;
  if (const int rc = list_system_disks(list); rc < 0) {
    update_state(kStateMissing);
    return rc;
  }
  // The WWID index maps the guid to the controller's NQN and namespace id; the disk table is keyed
  // by NQN, and each disk's namespaces by id.
  const auto ref = list.wwid_index.find(guid_);
  const auto disk = ref == list.wwid_index.end() ? list.disks.end() : list.disks.find(ref->second.nqn);
  if (disk == list.disks.end() || disk->second.namespaces.count(ref->second.nsid) == 0) {
    // A namespace the inventory does not list is not an error: the drive stays missing and the
    // caller sees 0.
    update_state(kStateMissing);
    return 0;
  }
  const DiskNamespace& ns = disk->second.namespaces.at(ref->second.nsid);
  model_ = disk->second.model;
  dev_path_ = ns.dev_path;
  nsid_ = static_cast<std::uint32_t>(ns.nsid);
  spdlog::debug("blk dev: {}", dev_path_);
  // request_error is set, so a refused registration returns the driver's error rather than -22.
  if (const int rc = register_block_device(ns.size, mode, true); rc != 0) return rc;
  nvme_dev_identify(dev_path_, &id_caps_);
  if (has_flag(vornapi::PDF_VWC_OFF)) set_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  spdlog::debug("Dealloc PD{}", pd_id_);
  // A missing drive is only warned about and gives 0 here.
  if (state_ == vornapi::PDS_MISSING) {
    spdlog::warn("Cannot dealloc missing PD");
    return 0;
  }
  if ((id_caps_ & nvme_cap::kDeallocReadsZeroes) == 0) {
    spdlog::debug("PD{} does not support dealloc", pd_id_);
    return -os::kENOTSUP;
  }
  // The deallocation covers the usable sectors of namespace nsid_ only.
  if (const int rc = nvme_dev_dealloc(dev_path_, usable_sectors_, nsid_); rc < 0) return rc;
  spdlog::debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) {
  return nvme_get_vwc(pd_id_, dev_path_, id_caps_, enabled);
}

int NVMeFabricDrive::set_vwc(bool enabled) {
  const int rc = nvme_set_vwc(pd_id_, dev_path_, id_caps_, enabled);
  if (rc == 0) set_flags(vornapi::PDF_VWC_OFF);
  return rc;
}

int NVMeFabricDrive::hot_plugged() {
  // Runs in any state and redoes the whole lookup and registration.
  if (const int rc = init_fabric(kStateRecompute); rc != 0) {
    spdlog::error("PD{} hot_plugged: failed to init drive", pd_id_);
    return rc;
  }
  spdlog::info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, dev_path_,
               pd_state_str(state_));
  return 0;
}

}  // namespace vorna
