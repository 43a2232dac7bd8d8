// Drive replacement: the new device is checked against the old drive and its
// group before anything changes; then the old drive leaves the group and the
// registry and is deleted (its object, driver instance and slot LED go with
// it), the new one is created in its name (pd_id and object id) and put into
// its place to be rebuilt. A creation that fails builds the old drive again
// from its entry and puts it back where it was, with its own flags.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "vornaserver/core/pd_device_resolution.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/registered_block_drive.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/scsi_disk.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

namespace {

// A local NVMe drive keeps its metadata in the last 64 MiB of the namespace.
constexpr std::uint64_t kMetadataTailBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kFakeDriveSectors = 0x80000000;

constexpr const char* kNotInGroup =
    "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
    "\"create\" desired PD";

grpc::Status refuse(grpc::StatusCode code, const std::string& text,
                    spdlog::level::level_enum level) {
  spdlog::log(level, "PDReplace: {}", text);
  return {code, text};
}

// The sectors a drive made of the new device can give a group (what it keeps
// back for metadata not counted), by its kind; a refusal as the request's
// status otherwise.
grpc::Status new_device_sectors(vornapi::PhysicalDriveType kind, const std::string& path,
                                const std::string& guid, const std::string& dev,
                                bool no_metadata, std::uint64_t& sectors) {
  using grpc::StatusCode;
  constexpr auto kError = spdlog::level::err;
  switch (kind) {
    case vornapi::PDT_NVME_PCI: {
      NvmeControllerCaps caps;
      std::string nqn, model, serial, firmware, transport;
      std::uint64_t bytes = 0;
      if (vorna_os_nvme_get_info(path, nqn, model, serial, firmware, &bytes, transport, &caps) !=
          0) {
        return refuse(StatusCode::NOT_FOUND, "Failed to get info of " + path, kError);
      }
      if (const std::string reason = VornaService::CheckNvmeControllerCaps(caps);
          !reason.empty()) {
        return refuse(StatusCode::FAILED_PRECONDITION, "New device " + dev + " " + reason, kError);
      }
      // A namespace no larger than the metadata tail has no room for data.
      if (!no_metadata) bytes = bytes > kMetadataTailBytes ? bytes - kMetadataTailBytes : 0;
      sectors = bytes >> 9;
      return grpc::Status::OK;
    }
    case vornapi::PDT_NVME_FABRIC: {
      SystemDiskList inventory;
      if (list_system_disks(inventory) != 0) {
        return refuse(StatusCode::UNAVAILABLE, "Failed to scan nvme root", kError);
      }
      const auto disk = inventory.disks.find(guid);
      if (disk == inventory.disks.end() || disk->second.controllers.empty() ||
          disk->second.namespaces.empty()) {
        return refuse(StatusCode::NOT_FOUND, "Failed to find " + path, kError);
      }
      // Registered with the driver as a disk: its metadata area is kept back.
      sectors = block_device_usable_sectors(disk->second.namespaces.begin()->second.size);
      return grpc::Status::OK;
    }
    case vornapi::PDT_SCSI:
    case vornapi::PDT_GENERIC_BLK: {
      std::uint64_t bytes = 0;
      if (get_dev_size(path, &bytes) != 0) {
        return refuse(StatusCode::NOT_FOUND, "Failed to get size of " + path, kError);
      }
      sectors = block_device_usable_sectors(bytes);
      return grpc::Status::OK;
    }
    case vornapi::PDT_FAKE:
      sectors = kFakeDriveSectors;
      return grpc::Status::OK;
    default:
      return refuse(StatusCode::FAILED_PRECONDITION, "Unknown new device type " + pd_type_str(kind),
                    kError);
  }
}

// How the creation of the new drive went: OK, or the status to answer with.
grpc::Status judge_creation(const grpc::Status& created,
                            const vornapi::PhysicalDriveCreateReply& reply,
                            const std::string& dev) {
  if (!created.ok() || reply.pds_size() == 0) {
    spdlog::error("PDReplace: Unexpected error to create PD with new device {}", dev);
    // An OK without a result would report a replacement that never happened.
    return created.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN,
                                       "Unexpected error to create PD with new device " + dev)
                        : created;
  }
  const vornapi::PhysicalDriveCreateResult& result = reply.pds(0);
  if (result.code() != 0) {
    spdlog::error("PDReplace: Failed to create PD with new device {}", dev);
    return {static_cast<grpc::StatusCode>(result.code()), result.error_message()};
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status VornaService::PDReplace(grpc::ServerContext* context,
                                     const vornapi::PhysicalDriveReplaceRequest* request,
                                     vornapi::PhysicalDriveReplaceReply* /*reply*/) {
  using grpc::StatusCode;
  constexpr auto kError = spdlog::level::err;
  const std::string dev = trim(request->new_dev());
  const std::int32_t old_pd_id = request->old_pd_id();
  const std::string old_pd = "PD" + std::to_string(old_pd_id);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  std::lock_guard<std::mutex> lock(mutex_);
  // A stop may have come between the gate and the lock.
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  std::string guid;
  std::string path;
  vornapi::PhysicalDriveType kind = vornapi::PDT_UNKNOWN;
  if (is_device_path(dev)) {
    std::uint32_t type = 0;
    if (get_disk_id_by_path(dev, guid, &type) != 0) {
      return refuse(StatusCode::NOT_FOUND, "Not found device path " + dev, kError);
    }
    path = dev;
    kind = static_cast<vornapi::PhysicalDriveType>(type);
  } else {
    SystemDiskList inventory;
    if (list_system_disks(inventory) != 0) {
      return refuse(StatusCode::UNAVAILABLE, "Failed to scan nvme root", kError);
    }
    if (find_device_path(dev, path, kind, &inventory) != 0) {
      return refuse(StatusCode::NOT_FOUND, "Not found device guid " + dev, kError);
    }
    guid = dev;
  }
  if (has_disk_to_open(kind) && disk_has_volume(path)) {
    return refuse(StatusCode::FAILED_PRECONDITION, "Device " + guid + " is busy",
                  spdlog::level::warn);
  }

  std::string old_guid;
  const auto found = config_->GetPhysicalDriveGuid(old_pd_id, old_guid) != 0
                         ? pd_map_.end()
                         : pd_map_.find(old_guid);
  if (found == pd_map_.end() || !found->second) {
    if (!old_guid.empty()) spdlog::error("PDReplace: {} is configured but not held", old_pd);
    return {StatusCode::NOT_FOUND, old_pd + " not found"};
  }
  PhysicalDrivePtr old_drive = found->second;
  spdlog::info("PD{}: Replace with {}", old_pd_id, dev);

  if (old_drive->pd_type() != kind) {
    return refuse(StatusCode::UNAVAILABLE,
                  "New device " + path + " type " + pd_type_str(kind) + " not match " + old_pd +
                      " type " + pd_type_str(old_drive->pd_type()),
                  kError);
  }
  const std::int32_t dg_id = old_drive->dg_id();
  const std::string dg = "DG" + std::to_string(dg_id);
  if (dg_id < 0) return {StatusCode::FAILED_PRECONDITION, kNotInGroup};
  const auto group_entry = dg_map_.find(dg_id);
  if (group_entry == dg_map_.end() || !group_entry->second) {
    spdlog::error("PDReplace: {} is a member of {}, which the service does not hold", old_pd, dg);
    return {StatusCode::NOT_FOUND, old_pd + " not found"};
  }
  const std::shared_ptr<VornaDriveGroup> group = group_entry->second;
  if (!dg_state_is_active(group->state())) {
    return {StatusCode::FAILED_PRECONDITION,
            dg + " not active; Replacing PD of it does not make sense."};
  }

  std::uint64_t sectors = 0;
  const bool no_metadata = old_drive->has_flag(vornapi::PDF_NO_METADATA);
  if (grpc::Status sized = new_device_sectors(kind, path, guid, dev, no_metadata, sectors);
      !sized.ok()) {
    return sized;
  }
  if (const std::uint64_t required = group->GetPDRequiredSectors(); sectors < required) {
    return refuse(StatusCode::FAILED_PRECONDITION,
                  dev + " is too small (" + std::to_string(sectors) + " < " +
                      std::to_string(required) + ")",
                  kError);
  }
  if (pd_map_.count(guid) != 0) {
    return refuse(StatusCode::ALREADY_EXISTS, "New device " + dev + " has already created", kError);
  }
  if (const std::int32_t state = old_drive->state(); state != vornapi::PDS_FAILED &&
                                                     state != vornapi::PDS_OFFLINE &&
                                                     state != vornapi::PDS_MISSING) {
    return {StatusCode::FAILED_PRECONDITION, old_pd + " not in FAILED|OFFLINE|MISSING state"};
  }
  if (get_system_disk_ids().count(guid) != 0) {
    return refuse(StatusCode::FAILED_PRECONDITION, "New device " + dev + " is used by rootfs.",
                  kError);
  }

  // What builds the old drive again, as it was, when its successor cannot be
  // made: its entry, its flags and its place among the members.
  const vornapi::PhysicalDriveConfig old_entry = config_->message().pd_map_v3().at(old_pd_id);
  const std::uint32_t old_flags = old_drive->flags();
  const bool old_dblfwd = old_drive->dblfwd();
  const std::uint64_t old_uuid = old_drive->uuid();
  const int index = group->RemoveMember(old_drive);
  if (index < 0) {
    const std::string text = "Failed to remove " + old_pd + " from " + dg;
    spdlog::error("DGReplace: {}", text);
    return {StatusCode::NOT_FOUND, text};
  }
  const auto put_back_old_drive = [&] {
    spdlog::error("PDReplace: Replace failed, trying to recover previous PD {}", old_guid);
    (*config_->message().mutable_pd_map_v3())[old_pd_id] = old_entry;
    const DriveServices services{handle_, dma_space_, gpu_, led_manager_, ipc_page_};
    const PhysicalDrivePtr again = create_physical_drive(services, old_entry);
    if (!again) {
      // The entry and the group's stored member list still name it: a restart
      // brings it back, missing at worst.
      spdlog::error("PDReplace: Failed to build previous PD{} again", old_pd_id);
      SaveConfigAndNotify();
      return;
    }
    pd_map_[old_guid] = again;
    group->ReplaceMember(again, static_cast<std::size_t>(index));
    // Seen from outside, the drive never left: it keeps its own flags rather
    // than the degraded mark of a member that comes back.
    again->clear_flags(~old_flags);
    again->set_flags(old_flags);
    again->update_state(kStateKeep);
    if (again->pd_type() == vornapi::PDT_NVME_PCI &&
        ioctl_set_dg_id(handle_, old_guid, again->dg_id()) != 0) {
      spdlog::warn(
          "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we "
          "don't use this PD any more");
    }
    config_->UpdatePhysicalDrive(again);
    config_->UpdateDriveGroup(group);
    SaveConfigAndNotify();
  };

  // The old drive goes first, all of it: its object, and with it its driver
  // instance and its slot's LED, before the new drive takes them (the same
  // bay, or the last of the 32 instances).
  // The GPU thread's lists would keep the object alive past the kick.
  const auto is_old_drive = [&](const PhysicalDrivePtr& d) { return d == old_drive; };
  std::erase_if(release_after_exit_, is_old_drive);
  std::erase_if(pending_pd_init_, is_old_drive);
  old_drive.reset();
  vornapi::PhysicalDriveDeleteParameter deletion;
  deletion.add_pd_ids(static_cast<std::uint32_t>(old_pd_id));
  deletion.set_replace(true);
  vornapi::PhysicalDriveDeleteReply deleted;
  if (grpc::Status status = DeletePD(context, &deletion, &deleted);
      !status.ok() || deleted.failed_pds_size() != 0) {
    spdlog::error("PDReplace: Failed to delete PD{}", old_pd_id);
    if (status.ok()) {
      status = {static_cast<StatusCode>(deleted.failed_pds(0).code()),
                deleted.failed_pds(0).error_message()};
    }
    put_back_old_drive();
    return status;
  }

  vornapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs(guid);
  creation.add_pd_ids(old_pd_id);
  creation.set_door_bell_forward(old_dblfwd);
  creation.set_no_metadata(no_metadata);
  creation.set_uuid(old_uuid);
  creation.set_replace(true);
  creation.set_restricted_size(0);
  vornapi::PhysicalDriveCreateReply created;
  grpc::Status outcome = judge_creation(PDCreate(context, &creation, &created), created, dev);
  const auto new_entry = pd_map_.find(guid);
  if (outcome.ok() && (new_entry == pd_map_.end() || !new_entry->second)) {
    const std::string text = "Cannot find new created PD" + std::to_string(old_pd_id);
    spdlog::error("PDReplace: {}", text);
    outcome = {StatusCode::UNKNOWN, text};
  }
  if (!outcome.ok()) {
    put_back_old_drive();
    return outcome;
  }

  const PhysicalDrivePtr new_drive = new_entry->second;
  group->ReplaceMember(new_drive, static_cast<std::size_t>(index));
  pending_pd_init_.push_back(new_drive);
  KickGpuThread(false);
  config_->UpdateDriveGroup(group);
  SaveConfigAndNotify();
  spdlog::info("PD{}: Replace with {} successfully", old_pd_id, dev);
  return grpc::Status::OK;
}

}  // namespace vorna
