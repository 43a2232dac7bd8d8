// Drive-group deletion: each named group without virtual drives leaves the
// service and the configuration at once, its members return to the free
// pool, and the kernel driver's copy goes with the next kick of the GPU
// thread. Each id succeeds or fails on its own.
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

void refuse(vornapi::DriveGroupDeleteReply& reply, std::uint32_t dg_id, grpc::StatusCode code,
            const std::string& message) {
  spdlog::warn("DeleteDG: {}", message);
  vornapi::FailedIDStatus& failed = *reply.add_failed_dgs();
  failed.set_id(dg_id);
  failed.set_code(code);
  failed.set_error_message(message);
}

}  // namespace

grpc::Status VornaService::DeleteDG(grpc::ServerContext* /*context*/,
                                    const vornapi::DriveGroupDeleteRequest* request,
                                    vornapi::DriveGroupDeleteReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  std::vector<std::shared_ptr<VornaDriveGroup>> doomed;
  std::set<std::int32_t> taken;
  for (const std::uint32_t id : request->dg_ids()) {
    const std::string dg = "DG" + std::to_string(id);
    // Ids beyond the int range name no group (read as signed, 4294967295
    // would be named "DG-1").
    const auto found = id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                           ? dg_map_.end()
                           : dg_map_.find(static_cast<std::int32_t>(id));
    if (found == dg_map_.end() || !found->second) {
      refuse(*reply, id, grpc::StatusCode::NOT_FOUND, dg + " not found");
      continue;
    }
    if (const std::size_t vds = found->second->vds().size(); vds != 0) {
      refuse(*reply, id, grpc::StatusCode::FAILED_PRECONDITION,
             dg + " still has " + std::to_string(vds) + "VD(s)");
      continue;
    }
    // Named again in the same request: it is deleted once.
    if (taken.insert(found->first).second) doomed.push_back(found->second);
  }
  if (doomed.empty()) return grpc::Status::OK;

  std::vector<PhysicalDrivePtr> hotspares_before;
  for (const auto& [guid, drive] : pd_map_) {
    if (drive && drive->has_flag(vornapi::PDF_HOTSPARE)) hotspares_before.push_back(drive);
  }
  for (const std::shared_ptr<VornaDriveGroup>& group : doomed) {
    const std::int32_t dg_id = group->dg_id();
    const std::vector<PhysicalDrivePtr> members = group->members();
    hotspares_.RemoveDG(dg_id);
    pending_dg_destroys().push_back(dg_id);
    group->Delete();
    dg_map_.erase(dg_id);
    for (const PhysicalDrivePtr& drive : members) {
      release_after_exit_.push_back(drive);
      config_->UpdatePhysicalDrive(drive);
    }
    config_->RemoveDriveGroup(dg_id);
    if (event_db_) event_db_->AddEvent(event_code::kDgDeleted, {{"dg_id", std::to_string(dg_id)}});
  }
  // The stored hotspares must not name a deleted group: a later group that
  // reuses the id would inherit them after a restart. A drive that served
  // only deleted groups is no hotspare any more, in its own entry too.
  hotspares_.SaveToConfig();
  for (const PhysicalDrivePtr& drive : hotspares_before) {
    if (!drive->has_flag(vornapi::PDF_HOTSPARE)) config_->UpdatePhysicalDrive(drive);
  }
  SaveConfigAndNotify();
  KickGpuThread(false);
  return grpc::Status::OK;
}

}  // namespace vorna
