// Drive deletion: each drive that is in no group leaves the registry, the
// configuration and the hotspares under the service lock; wiping its
// metadata, releasing it and handing its device back to the inbox driver
// happen on a thread per drive, all joined before the one save.
#include <limits>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "vornaserver/base/task_group.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/driver_binding.h"

namespace vorna {

namespace {

void refuse(vornapi::PhysicalDriveDeleteReply& reply, std::uint32_t pd_id, std::uint32_t code,
            const std::string& text) {
  spdlog::warn("DeletePD: {}", text);
  vornapi::FailedIDStatus& failed = *reply.add_failed_pds();
  failed.set_id(pd_id);
  failed.set_code(code);
  failed.set_error_message(text);
}

// Runs on its own thread; the drive object dies here unless someone else
// (the GPU thread's pending lists) still holds it.
int clean_up_deleted_drive(PhysicalDrivePtr drive) {
  const std::string guid = drive->guid();
  drive->wipe_metadata();
  drive.reset();
  unbind_nvme_by_nqn(guid);
  return 0;
}

}  // namespace

grpc::Status VornaService::DeletePD(grpc::ServerContext* /*context*/,
                                    const vornapi::PhysicalDriveDeleteParameter* request,
                                    vornapi::PhysicalDriveDeleteReply* reply) {
  std::unique_lock<std::mutex> service_lock(mutex_, std::defer_lock);
  if (!request->replace()) service_lock.lock();
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  std::vector<std::uint32_t> deleted;
  TaskGroup clean_ups;
  for (const std::uint32_t id : request->pd_ids()) {
    const std::string pd = "PD" + std::to_string(id);
    std::string guid;
    // Ids beyond the configuration's range name no drive.
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        config_->GetPhysicalDriveGuid(static_cast<std::int32_t>(id), guid) != 0) {
      refuse(*reply, id, grpc::StatusCode::NOT_FOUND, pd + " not in vorna config");
      continue;
    }
    const auto found = pd_map_.find(guid);
    if (found == pd_map_.end() || !found->second) {
      refuse(*reply, id, grpc::StatusCode::NOT_FOUND, pd + " not in physical_drives");
      continue;
    }
    if (found->second->has_flag(vornapi::PDF_USED)) {
      refuse(*reply, id, grpc::StatusCode::FAILED_PRECONDITION,
             pd + " is still used by DG" + std::to_string(found->second->dg_id()));
      continue;
    }

    hotspares_.RemovePD(guid);
    config_->RemovePhysicalDrive(static_cast<std::int32_t>(id));
    deleted.push_back(id);
    PhysicalDrivePtr drive = std::move(found->second);
    pd_map_.erase(found);
    try {
      PhysicalDrivePtr for_task = drive;
      clean_ups.Run([held = std::move(for_task)]() mutable {
        return clean_up_deleted_drive(std::move(held));
      });
      drive.reset();
    } catch (const std::system_error& e) {
      // No thread to spare: clean up here rather than leave the device claimed.
      spdlog::warn("DeletePD: cleaning {} up in the request: {}", pd, e.what());
      clean_up_deleted_drive(std::move(drive));
    }
    hotspares_.SaveToConfig();
  }
  clean_ups.Wait();
  SaveConfigAndNotify();
  if (event_db_) {
    for (const std::uint32_t id : deleted) {
      event_db_->AddEvent(event_code::kPdDeleted, {{"pd_id", std::to_string(id)}});
    }
  }
  return grpc::Status::OK;
}

}  // namespace vorna
