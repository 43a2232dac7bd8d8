// The administrator's edits of one drive group: its rebuild speed, the locate
// LEDs of its members, rescue mode for a failed group and the marker that
// brings a failed group back online. Every accepted edit is saved and
// announced; a refused one changes nothing.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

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

// Returns a copy with every byte lowercased, so "FAST" and "fast" parse alike; each char goes
// through unsigned char first because std::tolower is undefined for negative values other than
// EOF, which bytes above 127 would give as plain char.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Logs the message as a warning and hands the same text back as the status, so the server log and
// the client's error read alike.
grpc::Status warned(grpc::StatusCode code, const std::string& message) {
  spdlog::warn("{}", message);
  return {code, message};
}

}  // namespace

// Each branch checks its value and the group's state before it changes anything, so a refusal
// leaves the group, its drives and the configuration as they were; an attribute that matches no
// branch ends in INVALID_ARGUMENT.
grpc::Status VornaService::DriveGroupEdit(grpc::ServerContext* /*context*/,
                                          const vornapi::DriveGroupEditRequest* request,
                                          vornapi::DriveGroupEditReply* /*reply*/) {
  // The lock is held through the kicks below as well, so KickGpuThread always runs while this
  // edit's changes stand complete.
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const std::int32_t dg_id = request->dg_id();
  const std::string dg = "DG" + std::to_string(dg_id);
  const auto found = dg_map_.find(dg_id);
  if (found == dg_map_.end() || !found->second) {
    spdlog::warn("DriveGroupEdit: {} not found", dg);
    return {grpc::StatusCode::NOT_FOUND, dg + " not found"};
  }
  const std::shared_ptr<VornaDriveGroup> group = found->second;
  const std::string& attr = request->attr();

  if (attr == words::kRebuildSpeed) {
    const std::string value = lowered(request->val());
    const std::int32_t speed = parse_rebuild_speed(value);
    // A result of 0 is taken as an unknown word, and the lowered text is echoed back in the error.
    if (speed == 0) {
      return warned(grpc::StatusCode::INVALID_ARGUMENT,
                    "DriveGroupEdit: invalid speed value: " + value);
    }
    // Asking for the speed the group already has is refused rather than saved again, so a repeated
    // request gets FAILED_PRECONDITION, not OK.
    if (speed == group->rebuild_speed()) {
      return warned(grpc::StatusCode::FAILED_PRECONDITION,
                    "DriveGroupEdit: rebuild_speed is already " + value);
    }
    // The group's IPC record carries the speed: a group with background
    // work running must have it rewritten now.
    if (group->SetRebuildSpeed(speed)) KickGpuThread(false);
    // The configuration is rewritten whether or not a kick was needed.
    config_->UpdateDriveGroup(group);
    SaveConfigAndNotify();
    spdlog::info("DG{}: rebuild speed changed to {}", dg_id, value);
    return grpc::Status::OK;
  }

  if (attr == words::kLocating) {
    const std::string& value = request->val();
    // Only the two exact words count; unlike the speed, this value is not lowered, so its case
    // matters.
    const bool start = value == words::kLocateStart;
    if (!start && value != words::kLocateStop) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + value};
    }
    spdlog::info("DG{}: {} locating", dg_id, start ? "Start" : "Stop");
    // Every member gets its LED command, its flag and its configuration entry in one pass; a stop
    // hands the LED back to showing the drive's state.
    for (const PhysicalDrivePtr& drive : group->members()) {
      if (start) {
        led_manager_->LocatePdLed(drive->GetLedInfo());
        drive->set_flags(vornapi::PDF_LOCATING);
      } else {
        led_manager_->SetPdStateLed(drive->GetLedInfo());
        drive->clear_flags(vornapi::PDF_LOCATING);
      }
      config_->UpdatePhysicalDrive(drive);
    }
    SaveConfigAndNotify();
    return grpc::Status::OK;
  }

  // Rescue mode and the marker share their checks: each accepts one fixed value, and both need a
  // failed group, read as the DGF_INCONSISTENT flag.
  if (attr == words::kRescueMode || attr == words::kMarker) {
    const std::string& value = request->val();
    const bool rescue = attr == words::kRescueMode;
    if (value != (rescue ? words::kRescueOn : words::kForcedOnline)) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + value};
    }
    if (!group->has_flag(vornapi::DGF_INCONSISTENT)) {
      return {grpc::StatusCode::FAILED_PRECONDITION, dg + " is not in failed state"};
    }
    if (rescue) {
      if (group->has_flag(vornapi::DGF_RESCUE)) {
        return {grpc::StatusCode::FAILED_PRECONDITION, dg + " is already in rescue mode"};
      }
      // Rescue only adds DGF_RESCUE; the group stays inconsistent, so the marker can still be
      // applied later.
      group->set_flags(group->flags() | vornapi::DGF_RESCUE);
    } else {
      // Clearing DGF_INCONSISTENT leaves any DGF_RESCUE set; from then on, both a second marker
      // and a rescue request are refused as not failed.
      group->set_flags(group->flags() & ~static_cast<std::uint32_t>(vornapi::DGF_INCONSISTENT));
    }
    config_->UpdateDriveGroup(group);
    SaveConfigAndNotify();
    KickGpuThread(false);
    return grpc::Status::OK;
  }

  return {grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + attr};
}

}  // namespace vorna
