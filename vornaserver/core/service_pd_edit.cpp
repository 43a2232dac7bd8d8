// The administrator's edits of one physical drive: its marker (offline,
// online, bad, good), its hotspare role and its locate LED. Every accepted
// edit is saved and announced; a marker that moves a group member into or out
// of the online states restarts the GPU kernels so that they take it up.
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "vornaserver/core/edit_words.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

namespace {

namespace words = edit_words;

grpc::Status not_in_valid_state(std::int32_t pd_id, const VornaPhysicalDrive& drive) {
  return {grpc::StatusCode::FAILED_PRECONDITION,
          "PD" + std::to_string(pd_id) + " not in valid state: " + pd_state_str(drive.state())};
}

// Runs of commas and blanks separate; a value without any token is taken
// whole, so an empty value reads as the one id 0.
std::vector<std::string> hotspare_tokens(const std::string& value) {
  std::vector<std::string> tokens;
  split_string(value, ", ", tokens);
  return tokens;
}

// An id with automatic base ("0x" hexadecimal, leading 0 octal); nullopt
// for a token that is not wholly a number ("o", "all", "1a", ""): read as 0
// it would make the drive a hotspare of a group nobody named. A value beyond
// the range of long long saturates and so names no group.
std::optional<long long> read_group_id(const std::string& token) {
  const char* begin = token.c_str();
  char* end = nullptr;
  const long long id = std::strtoll(begin, &end, 0);
  if (end == begin || *end != '\0') return std::nullopt;
  return id;
}

bool hotspare_edit_allowed(const VornaPhysicalDrive& drive, const std::string& value) {
  if (drive.state() == vornapi::PDS_UNCONFIGURED_GOOD) return true;
  if (!drive.has_flag(vornapi::PDF_HOTSPARE)) return false;
  return drive.state() != vornapi::PDS_UNCONFIGURED_BAD || value == words::kHotspareNone;
}

}  // namespace

grpc::Status VornaService::PhysicalDriveEdit(grpc::ServerContext* /*context*/,
                                             const vornapi::PhysicalDriveEditRequest* request,
                                             vornapi::PhysicalDriveEditReply* /*reply*/) {
  const std::string attr = request->attr();
  const std::string value = request->val();
  const std::int32_t pd_id = request->pd_id();
  std::lock_guard<std::mutex> lock(mutex_);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", pd_id, attr, value);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  std::string guid;
  const auto found =
      config_->GetPhysicalDriveGuid(pd_id, guid) < 0 ? pd_map_.end() : pd_map_.find(guid);
  if (found == pd_map_.end() || !found->second) {
    return {grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(pd_id) + " not found"};
  }
  const std::shared_ptr<VornaPhysicalDrive> drive = found->second;

  if (attr == words::kMarker) {
    const vornapi::PhysicalDriveMarker marker = parse_pd_marker(value);
    if (marker == vornapi::PDM_UNKNOWN) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"};
    }
    const int transition = drive->set_marker(marker);
    if (transition < 0) return not_in_valid_state(pd_id, *drive);
    if (transition == kTransitionNone || drive->dg_id() < 0) {
      config_->UpdatePhysicalDrive(drive);
      SaveConfigAndNotify();
      return grpc::Status::OK;
    }
    if (transition == kTransitionOnline) {
      const auto group = dg_map_.find(drive->dg_id());
      if (group == dg_map_.end() || !group->second) {
        // The drive names a group the service does not hold: nothing of a
        // group to restart or record, but the drive itself still comes back.
        spdlog::error("PD{}: DG{} not found; group left as it is", pd_id, drive->dg_id());
      } else if (group->second->state() == vornapi::DGS_RESYNC) {
        group->second->set_sync_pos(0);
        group->second->set_resync_restart(true);
      }
      if (drive->reset() == 0) pending_pd_init_.push_back(drive);
      if (group != dg_map_.end() && group->second) config_->UpdateDriveGroup(group->second);
    } else if (transition == kTransitionOffline) {
      release_after_exit_.push_back(drive);
    }
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    KickGpuThread(false);
    return grpc::Status::OK;
  }

  if (attr == words::kHotspare) {
    if (!hotspare_edit_allowed(*drive, value)) return not_in_valid_state(pd_id, *drive);
    // The groups are read before anything changes: a value that names no
    // group at all is refused, and the drive keeps the role it had.
    std::set<std::int32_t> dgs;
    if (value != words::kHotspareNone && value != words::kHotspareGlobal) {
      std::optional<long long> first_missing;
      for (const std::string& token : hotspare_tokens(value)) {
        const std::optional<long long> id = read_group_id(token);
        if (!id) return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + value};
        const bool in_range = *id >= 0 && *id <= std::numeric_limits<std::int32_t>::max();
        if (!in_range || dg_map_.count(static_cast<int>(*id)) == 0) {
          spdlog::warn("Invalid DG ID for hotspare: {}", *id);
          if (!first_missing) first_missing = *id;
          continue;
        }
        dgs.insert(static_cast<std::int32_t>(*id));
      }
      if (dgs.empty()) {
        return {grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(*first_missing) + " not found"};
      }
    }
    hotspares_.RemovePD(guid);
    if (value == words::kHotspareGlobal) {
      hotspares_.AddPD(drive, {kGlobalHotspareGroup});
    } else if (value != words::kHotspareNone) {
      hotspares_.AddPD(drive, dgs);
    } else if (drive->has_flag(vornapi::PDF_HOTSPARE)) {
      // Flagged without a registration (a configuration an older server
      // saved): "none" still ends the role.
      drive->clear_flags(vornapi::PDF_HOTSPARE);
      drive->update_state(kStateKeep);
    }
    hotspares_.SaveToConfig();
    // The drive's own entry carries the hotspare flag too; left stale, a
    // restart would bring the drive back flagged without its role.
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    return grpc::Status::OK;
  }

  if (attr == words::kLocating) {
    if (value == words::kLocateStart) {
      spdlog::info("PD{}: Start locating", pd_id);
      led_manager_->LocatePdLed(drive->GetLedInfo());
      drive->set_flags(vornapi::PDF_LOCATING);
    } else if (value == words::kLocateStop) {
      spdlog::info("PD{}: Stop locating", pd_id);
      led_manager_->SetPdStateLed(drive->GetLedInfo());
      drive->clear_flags(vornapi::PDF_LOCATING);
    } else {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + value};
    }
    config_->UpdatePhysicalDrive(drive);
    SaveConfigAndNotify();
    return grpc::Status::OK;
  }

  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr};
}

}  // namespace vorna
