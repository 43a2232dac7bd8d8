// Virtual-drive deletion. The drives of a group lie back to back, so only the
// last one can go; each deletion takes the disk out of use, destroys the
// namespace, gives the blocks back and is saved on its own.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <string>

#include "vornaserver/core/vd_arrival_pending.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/raid/vorna_virtual_drive.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

void refuse(vornapi::VirtualDriveDeleteReply& reply, std::uint32_t vd_id, grpc::StatusCode code,
            const std::string& text) {
  spdlog::warn("DeleteVD: {}", text);
  vornapi::FailedIDStatus& failed = *reply.add_failed_vds();
  failed.set_id(vd_id);
  failed.set_code(static_cast<std::uint32_t>(code));
  failed.set_error_message(text);
}

std::string vd_name(std::uint32_t dg_id, std::int32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

}  // namespace

grpc::Status VornaService::DeleteVD(grpc::ServerContext* /*context*/,
                                    const vornapi::VirtualDriveDeleteRequest* request,
                                    vornapi::VirtualDriveDeleteReply* reply) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const std::uint32_t dg_id = request->dg_id();
  const std::string dg = "DG" + std::to_string(dg_id);
  const auto found = dg_id > static_cast<std::uint32_t>(std::numeric_limits<int>::max())
                         ? dg_map_.end()
                         : dg_map_.find(static_cast<int>(dg_id));
  if (found == dg_map_.end() || !found->second) {
    spdlog::warn("DeleteVD: {} not found", dg);
    return {grpc::StatusCode::NOT_FOUND, dg + " not found"};
  }
  VornaDriveGroup& group = *found->second;

  for (const std::uint32_t id : request->vd_ids()) {
    const std::string vd = "VD" + std::to_string(id);
    // Ids beyond the int range name no drive.
    VornaVirtualDrive* drive =
        id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
            ? nullptr
            : group.FindVD(static_cast<std::int32_t>(id));
    if (drive == nullptr) {
      refuse(*reply, id, grpc::StatusCode::NOT_FOUND, vd + " not found in " + dg);
      continue;
    }
    const std::int32_t vd_id = drive->vd_id();
    const std::uint32_t key = driver::virtual_drive_key(dg_id, static_cast<std::uint32_t>(vd_id));
    if (const auto served = cache_to_backend_.find(static_cast<int>(key));
        served != cache_to_backend_.end() && served->second != nullptr) {
      refuse(*reply, id, grpc::StatusCode::FAILED_PRECONDITION,
             vd_name(dg_id, vd_id) + " is a cache VD for " +
                 vd_name(served->second->dg_id(), served->second->vd_id()));
      continue;
    }
    if (vd_id != group.last_vd_id()) {
      refuse(*reply, id, grpc::StatusCode::FAILED_PRECONDITION,
             "Need to delete from last VD" + std::to_string(group.last_vd_id()));
      continue;
    }
    if (!request->force() && group.CheckVD(vd_id) < 0) {
      refuse(*reply, id, grpc::StatusCode::FAILED_PRECONDITION, vd + " is busy");
      continue;
    }

    bool unlinked = false;
    if (VornaVirtualDrive* cache = drive->cache_vd(); cache != nullptr) {
      if (!dg_state_is_active(cache->GetState())) cache->Stop();
      float progress = 0;
      drive->RemoveStripeCache(false, &progress);
      UnlinkStripeCache(*drive);
      unlinked = true;
    }
    KeepGpuKernelRunning();
    const std::string disk = drive->GetDevPath();
    // What the disk was before it went offline, for a stop the driver refuses.
    std::uint64_t attributes = 0;
    const bool attributes_known = get_disk_attributes(disk, &attributes) == 0;
    set_disk_offline(disk, true);
    group.StopVD(vd_id);
    if (drive->started()) {
      // The driver still presents the namespace: freeing its blocks would let
      // the next virtual drive overlap data that is still in use. The disk
      // gets back exactly what it had: a read-only (rescue) group's disk
      // must not become writable, nor one the administrator took offline
      // come online. Unknown, it stays offline and read-only.
      if (!attributes_known || restore_disk_attributes(disk, attributes) != 0) {
        spdlog::warn("DeleteVD: {} left offline and read-only", disk);
      }
      if (unlinked) {
        config_->UpdateVirtualDrive(*drive);
        SaveConfigAndNotify();
      }
      refuse(*reply, id, grpc::StatusCode::INTERNAL,
             vd_name(dg_id, vd_id) + " failed to stop in kernel module");
      continue;
    }
    config_->RemoveVirtualDrive(static_cast<std::int32_t>(dg_id), vd_id);
    drive->WarnDestroyRunning();
    group.DeleteVD(vd_id);
    vd_arrival_pending().erase(key);
    SaveConfigAndNotify();
    if (event_db_) {
      event_db_->AddEvent(event_code::kVdDeleted, {{"dg_id", std::to_string(dg_id)},
                                                   {"vd_id", std::to_string(vd_id)}});
    }
  }
  return grpc::Status::OK;
}

}  // namespace vorna
