// Drive-group creation: free drives become the members of a new group, in
// the order the request names them. Everything that can be refused is checked
// before anything is written; from the partition-table wipe on, a failure
// undoes what the request itself changed.
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "vornaserver/base/task_group.h"
#include "vornaserver/core/pd_device_resolution.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kGptAreaBytes = 4096;
// The wiped tail sits in the 64 MiB behind the usable area: its last 4 KiB,
// counted in sectors from the usable end.
constexpr std::uint64_t kBackupGptSector = 131064;

bool member_count_fits(std::int32_t mode, std::size_t n) {
  switch (mode) {
    case vornapi::DGM_RAID0: return n >= 1;
    case vornapi::DGM_RAID1: return n >= 2;
    case vornapi::DGM_RAID10: return n >= 2 && n % 2 == 0;
    case vornapi::DGM_RAID5: return n >= 3;
    case vornapi::DGM_RAID6: return n >= 4;
    default: return false;
  }
}

// Zeroes the primary partition table at the start of the drive and the backup
// one near its end, so that the host sees no stale partitions on the group's
// virtual drives. 0, or -5 at the first failed write.
int wipe_partition_tables(const PhysicalDrivePtr& drive) {
  // A drive with no disk of its own carries no partition table the host
  // could see (a fake drive has no internal I/O at all).
  if (!has_disk_to_open(static_cast<vornapi::PhysicalDriveType>(drive->pd_type()))) return 0;
  const std::vector<std::uint8_t> zeros(kGptAreaBytes, 0);
  if (drive->internal_write_at(zeros.data(), 0, zeros.size()) != 0) return -os::kEIO;
  const std::uint64_t tail = (drive->usable_sectors() + kBackupGptSector) * kSectorBytes;
  if (drive->internal_write_at(zeros.data(), tail, zeros.size()) != 0) return -os::kEIO;
  return 0;
}

int wipe_members(const std::vector<PhysicalDrivePtr>& members) {
  TaskGroup wipes;
  int result = 0;
  for (const PhysicalDrivePtr& drive : members) {
    try {
      wipes.Run([drive] { return wipe_partition_tables(drive); });
    } catch (const std::system_error& e) {
      spdlog::warn("CreateDG: wiping PD{} in the request: {}", drive->pd_id(), e.what());
      if (const int rc = wipe_partition_tables(drive); rc != 0) result = rc;
    }
  }
  const int waited = wipes.Wait();
  return waited != 0 ? waited : result;
}

grpc::Status refuse(grpc::StatusCode code, const std::string& message) {
  spdlog::error("CreateDG: {}", message);
  return {code, message};
}

}  // namespace

bool VornaService::ValidateDgMembers(std::int32_t mode,
                                     const std::vector<std::shared_ptr<VornaPhysicalDrive>>& members,
                                     std::ostream& message) {
  if (!member_count_fits(mode, members.size())) {
    message << "Invalid number of PDs for " << dg_mode_str(mode) << ": " << members.size();
    return false;
  }
  std::set<const VornaPhysicalDrive*> seen;
  for (const PhysicalDrivePtr& drive : members) {
    const std::string named = "PD" + std::to_string(drive->pd_id()) + " guid " + drive->guid();
    if (drive->state() != vornapi::PDS_UNCONFIGURED_GOOD) {
      message << named << " not in valid state: " << pd_state_str(drive->state());
      return false;
    }
    if (drive->has_flag(vornapi::PDF_HOTSPARE)) {
      message << named << " is hotspare";
      return false;
    }
    // One drive cannot hold two members' stripes.
    if (!seen.insert(drive.get()).second) {
      message << named << " is named more than once";
      return false;
    }
  }
  return true;
}

grpc::Status VornaService::CreateDG(grpc::ServerContext* /*context*/,
                                    const vornapi::DriveGroupCreateRequest* request,
                                    vornapi::DriveGroupCreateReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  // The configuration is counted too: a new entry beyond id 3 would have no
  // IPC slot.
  if (dg_map_.size() >= static_cast<std::size_t>(kIpcDriveGroups) ||
      config_->message().dg_map_size() >= kIpcDriveGroups) {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently"};
  }

  std::vector<PhysicalDrivePtr> members;
  for (int i = 0; i < request->pd_ids_size(); ++i) {
    const std::uint32_t id = request->pd_ids(i);
    std::string guid;
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        config_->GetPhysicalDriveGuid(static_cast<std::int32_t>(id), guid) != 0) {
      return refuse(grpc::StatusCode::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid");
    }
    const auto found = pd_map_.find(guid);
    if (found == pd_map_.end() || !found->second) {
      return refuse(grpc::StatusCode::NOT_FOUND,
                    "PD" + std::to_string(id) + " not in physical_drives");
    }
    spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
    members.push_back(found->second);
  }

  std::ostringstream reason;
  if (!ValidateDgMembers(request->mode(), members, reason)) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, reason.str());
  }
  if (wipe_members(members) != 0) {
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");
  }

  // Copied out at once: the entry lives in the configuration's map.
  const vornapi::DriveGroupConfig entry =
      config_->AddDriveGroup(request->mode(), request->init_type(), members);
  const std::int32_t dg_id = entry.dg_id();
  for (const PhysicalDrivePtr& drive : members) {
    drive->bind_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", drive->pd_id(), dg_id);
  }

  // Takes the members out of the group again and drops its entry; the file
  // is not written.
  const auto undo_entry = [&](const std::vector<PhysicalDrivePtr>& unbound) {
    for (const PhysicalDrivePtr& drive : unbound) {
      spdlog::info("Restore PD{} state", drive->pd_id());
      config_->UpdatePhysicalDrive(drive);
    }
    config_->RemoveDriveGroup(dg_id);
  };

  std::shared_ptr<VornaDriveGroup> group = VornaDriveGroup::Create(
      dg_id, entry.mode(), entry.block_num(), members, ipc_page_, handle_, entry.flags(),
      entry.uuid(), entry.sync_pos(), request->init_type(), entry.rebuild_speed(),
      MakeCcLink(cc_manager_), GroupOrigin::kCreated);
  if (!group) {
    for (const PhysicalDrivePtr& drive : members) drive->unbind_dg();
    undo_entry(members);
    return refuse(grpc::StatusCode::UNAVAILABLE,
                  "Failed to create DG" + std::to_string(dg_id) + ": no thread to prepare its PDs");
  }
  if (group->Start() != 0) {
    const std::vector<PhysicalDrivePtr> unbound = group->members();
    group->Delete();
    undo_entry(unbound);
    return refuse(grpc::StatusCode::UNAVAILABLE,
                  "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }

  config_->UpdateDriveGroup(group);
  SaveConfigAndNotify();
  if (event_db_) event_db_->AddEvent(event_code::kDgCreated, {{"dg_id", std::to_string(dg_id)}});
  for (const PhysicalDrivePtr& drive : group->members()) pending_pd_init_.push_back(drive);
  dg_map_[dg_id] = group;
  KickGpuThread(false);

  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(entry.uuid());
  return grpc::Status::OK;
}

}  // namespace vorna
