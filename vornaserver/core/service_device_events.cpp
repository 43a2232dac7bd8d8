// The service's answers to drives that come and go while it runs: a drive
// whose device disappears is marked missing, one that returns is brought up
// again and rebuilt by its group, a controller nobody configured goes back to
// the inbox driver, and the disk of a virtual drive gets its path and
// read-only setting. Every handler holds the service lock from start to end
// and does nothing before activation.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Disk interfaces of the product's virtual drives carry this in their path.
constexpr std::string_view kVirtualDriveDiskTag = "scsi#disk&ven_vorna&prod_virtual_drive";
// A lowered path this long or shorter is never taken as a virtual-drive disk, even when it
// contains the tag.
constexpr std::size_t kShortestVirtualDriveDiskPath = 37;
// A generic block drive is configured under this prefix and its disk path.
constexpr std::string_view kBlockDriveGuidPrefix = "vorna.blk:";

// The event codes handle_driver_event switches on; any other code is logged and then ignored.
constexpr std::int32_t kControllerCame = 0;
constexpr std::int32_t kControllerGone = 1;
constexpr std::int32_t kControllerReset = 2;
constexpr std::int32_t kControllerError = 3;
constexpr std::int32_t kGpuKernelActivityCheck = 4;

// Each byte goes to std::tolower as unsigned char, so bytes above 127 are never passed as negative
// values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only the end is stripped; text that is empty or all blanks comes back empty.
std::string trim_trailing_blanks(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Skips the leading whitespace, then strips the end of the rest with trim_trailing_blanks.
std::string trim_blanks(const std::string& text) {
  const auto first =
      std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  return trim_trailing_blanks(std::string(first, text.end()));
}

// "\\.\PHYSICALDRIVE<n>" of the disk at `path`, or empty when it cannot be
// opened or does not tell its number.
std::string physical_drive_name(const std::string& path) {
  UniqueHandle disk = try_open_device_path(path);
  if (!disk) {
    spdlog::debug("Failed to open devpath[{}] LastError={}", path, os::get_last_error());
    return {};
  }
  os::storage::DeviceNumber answer{};
  os::DWord returned = 0;
  // A failed control call and a reply shorter than a whole DeviceNumber both count as failure.
  if (!os::io().device_io_control(disk.get(), os::storage::ioctl::kGetDeviceNumber, nullptr, 0,
                                  &answer, sizeof answer, &returned, nullptr) ||
      returned < sizeof answer) {
    spdlog::debug("Failed to get drive number. LastError={}", os::get_last_error());
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(answer.device_number);
}

void add_pd_event(const std::shared_ptr<VornaEventDB>& db, std::uint64_t code, std::int32_t pd_id) {
  // Without an event database nothing is recorded.
  if (db) db->AddEvent(code, {{"pd_id", std::to_string(pd_id)}});
}

}  // namespace

void VornaService::handle_disk_added(const std::string& path) {
  spdlog::debug("{}: {}", "VornaService::handle_disk_added", path);
  const std::lock_guard lock(mutex_);
  if (!activated_) return;

  // Under the adaptive GPU kernel, any disk arrival sets the keep flag, and the GPU thread is
  // kicked if the kernel has already exited.
  if (adaptive_gpu_kernel_) {
    keep_gpu_kernel_ = true;
    if (gpu_kernel_exited_) KickGpuThread(false);
  }

  // An empty name, meaning the disk could not be opened or numbered, also rules out the
  // virtual-drive branch below.
  const std::string disk_name = physical_drive_name(path);
  const std::string lower_path = lower(path);
  if (!disk_name.empty() && lower_path.size() > kShortestVirtualDriveDiskPath &&
      lower_path.find(kVirtualDriveDiskTag) != std::string::npos) {
    UpdateVirtualDriveDisks();
    RunVdFirstArrivalActions(disk_name);
  }

  std::string guid;
  std::uint32_t kind = 0;
  // A negative lookup result means the path names no known disk, and nothing more is done.
  if (get_disk_id_by_path(path, guid, &kind) >= 0) {
    spdlog::debug("event thread: guid '{}' ({}) added", guid, path);
    if (kind == vornapi::PDT_NVME_PCI) {
      spdlog::debug("event thread: got local nvme disk added");
      // A local PCIe NVMe disk is handled only when it is configured as a generic block drive
      // under the prefix plus its path, and from then on it goes by that guid.
      const std::string block_guid = std::string(kBlockDriveGuidPrefix) + path;
      if (!pd_map_.contains(block_guid)) {
        spdlog::debug("ignore nvme disk");
        return;
      }
      spdlog::debug("event thread: convert guid {} to {}", guid, block_guid);
      guid = block_guid;
    } else if (kind == vornapi::PDT_NVME_FABRIC) {
      spdlog::debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    // reported_by_driver is false here, so a drive that is not marked missing is hot-removed first
    // rather than ignored.
    if (handle_pd_added(guid, false)) KickGpuThread(false);
  }
  spdlog::debug("{} exit", "VornaService::handle_disk_added");
}

// Sends one notification for each virtual drive. In rescue or read-only groups it also marks each
// disk read-only; a failure there is only logged. Null group entries are skipped.
void VornaService::UpdateVirtualDriveDisks() {
  for (auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    const bool readonly =
        group->has_flag(vornapi::DGF_RESCUE) || group->has_flag(vornapi::DGF_READONLY);
    for (auto& [vd_id, vd] : group->vds()) {
      vd.RefreshDevPath();
      if (notifier_) notifier_->NotifyChange({vornapi::VORNA_VD});
      if (readonly && set_disk_readonly(vd.dev_path(), true) < 0) {
        spdlog::warn("Failed to set readonly {} of DG{}/VD{}", 1, dg_id, vd_id);
      }
    }
  }
}

void VornaService::handle_disk_removed(const std::string& path) {
  spdlog::debug("{}: {}", "VornaService::handle_disk_removed", path);
  const std::lock_guard lock(mutex_);
  if (!activated_) return;

  // A linear search by device path in which the first matching drive wins; an unknown path returns
  // quietly.
  const auto found = std::find_if(pd_map_.begin(), pd_map_.end(), [&path](const auto& entry) {
    return entry.second && entry.second->dev_path() == path;
  });
  if (found == pd_map_.end()) {
    spdlog::debug("{} exit", "VornaService::handle_disk_removed");
    return;
  }
  if (found->second->pd_type() == vornapi::PDT_NVME_FABRIC) {
    spdlog::debug("Ignore disk removed event from NVMe-of disk");
    return;
  }
  // A copy: the handler may not keep the map entry's key alive.
  const std::string guid = found->first;
  // The GPU thread is kicked only when the removed drive belongs to a group.
  if (handle_pd_removed(guid)) KickGpuThread(false);
  spdlog::debug("event thread: guid '{}' ({}) got removed", guid, path);
}

void VornaService::handle_driver_event(std::int32_t code, const std::string& nqn_text) {
  // Trailing blanks are trimmed before the lock is taken, so the key matches the guids in pd_map_.
  const std::string nqn = trim_trailing_blanks(nqn_text);
  const std::lock_guard lock(mutex_);
  // Codes are logged even before activation; the periodic activity check is not logged.
  if (code != kGpuKernelActivityCheck) spdlog::info("vorna event {} nqn {}", code, nqn);
  if (!activated_) return;

  switch (code) {
    case kControllerCame:
      // Driver reports pass true, so a drive that is not missing is left alone.
      if (handle_pd_added(nqn, true)) KickGpuThread(false);
      break;
    case kControllerGone:
      if (handle_pd_removed(nqn)) KickGpuThread(false);
      break;
    case kControllerReset:
      handle_pd_reset();
      break;
    case kControllerError:
      handle_pd_error();
      break;
    case kGpuKernelActivityCheck: {
      // With no IPC page there is no pending work. An exited kernel gets a kick only when work is
      // pending; a running one gets it only when no work is pending and every group is idle.
      if (!adaptive_gpu_kernel_) break;
      keep_gpu_kernel_ = false;
      const bool work = ipc_page_ != nullptr && shared_load(&ipc_page_->pending_work) != 0;
      if (gpu_kernel_exited_) {
        if (work) KickGpuThread(false);
      } else if (!work && AllDgsIdle()) {
        KickGpuThread(false);
      }
      break;
    }
    default:
      break;
  }
}

// Reset and error events only log.
void VornaService::handle_pd_reset() { spdlog::debug("{}", "VornaService::handle_pd_reset"); }

void VornaService::handle_pd_error() { spdlog::debug("{}", "VornaService::handle_pd_error"); }

void VornaService::handle_nvme_subsys_added(const std::string& guid_text) {
  // Both ends are trimmed because the guid must match a pd_map_ key exactly.
  const std::string guid = trim_blanks(guid_text);
  const std::lock_guard lock(mutex_);
  spdlog::debug("{}: {}", "VornaService::handle_nvme_subsys_added", guid);
  if (!activated_) return;

  const auto found = pd_map_.find(guid);
  // Only configured PCIe NVMe drives are handled; anything else is ignored.
  if (found == pd_map_.end() || !found->second ||
      found->second->pd_type() != vornapi::PDT_NVME_PCI) {
    return;
  }
  const PhysicalDrivePtr& drive = found->second;
  // A drive with a SED key is unlocked first, and if the unlock fails it is not bound.
  if (!drive->sed_key().empty() && drive->sed_unlock() < 0) return;
  // Force-kmem is set before binding, never after.
  if (drive->force_kmem()) ioctl_forcekmem_set(handle_, guid);
  bind_nvme(guid);
}

// Returns whether the caller should kick the GPU thread: true once the drive is queued for init in
// its group, or after a forced removal queued a group member for release.
bool VornaService::handle_pd_added(const std::string& guid, bool reported_by_driver) {
  spdlog::debug("{}", "VornaService::handle_pd_added");
  const auto found = pd_map_.find(guid);
  // An unknown guid is treated as a foreign NVMe controller and unbound by its NQN.
  if (found == pd_map_.end() || !found->second) {
    spdlog::debug("Got PD added event of unknown NVMe: {}", guid);
    unbind_nvme_by_nqn(guid);
    return false;
  }
  const PhysicalDrivePtr drive = found->second;

  bool restart = false;
  // A drive that is not missing was never seen leaving. A driver report is dropped, but a disk
  // arrival forces the removal first and saves that state.
  if (drive->state() != vornapi::PDS_MISSING) {
    if (reported_by_driver) {
      spdlog::debug("PD{}: ignore hotplug event in state {}", drive->pd_id(),
                    pd_state_str(drive->state()));
      return false;
    }
    spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", drive->pd_id());
    if (const int rc = drive->hot_removed(); rc < 0) {
      spdlog::warn("PD {}: hot-remove failed: {}", drive->pd_id(), rc);
      return false;
    }
    spdlog::info("PD{} hot-removed", drive->pd_id());
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    if (drive->dg_id() >= 0) {
      release_after_exit_.push_back(drive);
      restart = true;
    }
  }

  if (const int rc = drive->hot_plugged(); rc < 0) {
    spdlog::warn("PD{}: hotplug failed: {}", drive->pd_id(), rc);
    // Returning restart keeps the kick that the forced removal earlier still needs.
    return restart;
  }
  add_pd_event(event_db_, event_code::kPdHotPlugged, drive->pd_id());

  // A drive in no group only needs its state saved.
  if (drive->dg_id() < 0) {
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    return restart;
  }
  const auto group = dg_map_.find(drive->dg_id());
  if (group == dg_map_.end() || !group->second) {
    // The configuration names a group the service does not hold: the drive
    // is back, but there is no group to rebuild it.
    spdlog::error("PD{}: DG{} of the hot-plugged drive not found", drive->pd_id(), drive->dg_id());
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    return restart;
  }
  // A resync in progress starts over from position 0 now that the member is back.
  if (group->second->state() == vornapi::DGS_RESYNC) {
    group->second->set_sync_pos(0);
    group->second->set_resync_restart(true);
  }
  // The group entry is saved here instead of the drive's, and the caller's kick lets the GPU
  // thread start the queued init.
  pending_pd_init_.push_back(drive);
  config_->UpdateDriveGroup(group->second);
  SaveConfigAndNotify();
  return true;
}

// Returns true only for a group member. An already-missing drive or a failed hot_removed returns
// false and saves nothing.
bool VornaService::handle_pd_removed(const std::string& guid) {
  spdlog::debug("{}: guid '{}'", "VornaService::handle_pd_removed", guid);
  const auto found = pd_map_.find(guid);
  if (found == pd_map_.end() || !found->second) return false;
  const PhysicalDrivePtr drive = found->second;
  if (drive->state() == vornapi::PDS_MISSING) {
    spdlog::warn("PD{}: already missing", drive->pd_id());
    return false;
  }
  if (const int rc = drive->hot_removed(); rc < 0) {
    spdlog::warn("PD{}: hot-remove failed: {}", drive->pd_id(), rc);
    return false;
  }
  add_pd_event(event_db_, event_code::kPdHotRemoved, drive->pd_id());
  config_->UpdatePhysicalDrive(drive);
  SaveConfigAndNotify();
  if (drive->dg_id() < 0) return false;
  // The drive is kept alive in this list rather than dropped while its group may still use it.
  release_after_exit_.push_back(drive);
  return true;
}

}  // namespace vorna
