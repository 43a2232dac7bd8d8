// The physical drives as the management API shows them. Every value is read
// from the drive objects under the service lock, so one reply is one
// consistent picture of the drives, the groups and the hotspare registry.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {

namespace {

// Reads eight bytes with the first byte lowest: the loop starts at byte 7 and shifts each earlier
// byte in below it, so bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t le_u64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Same little-endian order on four bytes, assembled bytewise so the log offset needs no alignment.
std::uint32_t le_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The log page's 128-bit counters, split into little-endian halves.
#define VORNA_SMART_COUNTER(field, offset)     \
  smart->set_##field##_low(le_u64(log + (offset))); \
  smart->set_##field##_high(le_u64(log + (offset) + 8))

// Every field is read at a fixed offset into the drive's stored log, up to byte 231, so that log
// must hold at least 232 bytes; the temperature comes from the drive object rather than from the
// log bytes.
void fill_smart_log(const VornaPhysicalDrive& drive, vornapi::NVMeSMARTLog* smart) {
  const std::uint8_t* log = drive.smart_log().data();
  smart->set_critical_warning(log[0]);
  smart->set_temperature(static_cast<std::uint16_t>(drive.temperature()));
  smart->set_available_spare(log[3]);
  smart->set_spare_thresh(log[4]);
  smart->set_percent_used(log[5]);
  smart->set_endurance_group_critical_warning_summary(log[6]);
  // Each counter takes sixteen bytes: here bytes 32 to 39 become the low half and bytes 40 to 47
  // the high half.
  VORNA_SMART_COUNTER(data_units_read, 32);
  VORNA_SMART_COUNTER(data_units_written, 48);
  VORNA_SMART_COUNTER(host_reads, 64);
  VORNA_SMART_COUNTER(host_writes, 80);
  VORNA_SMART_COUNTER(controller_busy_time, 96);
  VORNA_SMART_COUNTER(power_cycles, 112);
  VORNA_SMART_COUNTER(power_on_hours, 128);
  VORNA_SMART_COUNTER(unsafe_shutdown, 144);
  VORNA_SMART_COUNTER(media_errors, 160);
  VORNA_SMART_COUNTER(number_of_error_log_entries, 176);
  smart->set_warning_composite_temperature_time(le_u32(log + 192));
  smart->set_critical_composite_temperature_time(le_u32(log + 196));
  smart->set_thermal_temperature_1_transition_count(le_u32(log + 216));
  smart->set_thermal_temperature_2_transition_count(le_u32(log + 220));
  smart->set_thermal_temperature_1_total_time(le_u32(log + 224));
  smart->set_thermal_temperature_2_total_time(le_u32(log + 228));
}

#undef VORNA_SMART_COUNTER

// "global" for every group, else the ids ascending, joined by ", ".
std::string hotspare_text(const HotspareManager& hotspares, const std::string& guid) {
  // A negative answer from the registry means the drive has no hotspare role, and the reply then
  // shows an empty string.
  std::set<std::int32_t> dgs;
  if (hotspares.GetHotspareDGs(guid, dgs) < 0) return {};
  std::string text;
  // The set keeps the ids ascending, so groups 3 and 1 print as "1, 3"; the global marker prints
  // as the word "global" in its sorted place.
  for (std::int32_t dg_id : dgs) {
    if (!text.empty()) text += ", ";
    text += dg_id == kGlobalHotspareGroup ? "global" : std::to_string(dg_id);
  }
  return text;
}

// PhysicalDriveInfo and PhysicalDriveDetailInfo share the field names.
template <typename Info>
void fill_drive_info(const VornaPhysicalDrive& drive,
                     const std::map<int, std::shared_ptr<VornaDriveGroup>>& groups,
                     const HotspareManager& hotspares, const IPCPage* ipc_page, Info* info) {
  info->set_uuid(drive.uuid());
  info->set_guid(drive.guid());
  info->set_pd_id(drive.pd_id());
  // Every negative group id, whatever its value, is reported as -1.
  info->set_dg_id(drive.dg_id() < 0 ? -1 : drive.dg_id());
  info->set_slot_id(drive.led_slot_id());
  info->set_model(drive.model());
  info->set_serial(drive.serial());
  info->set_sector_num(drive.usable_sectors());
  info->set_devpath(drive.dev_path());
  info->set_state(static_cast<vornapi::PhysicalDriveState>(drive.state()));
  info->set_rebuild_cur_pos(drive.rebuild_pos());
  // The GPU writes the word while the kernels run.
  info->set_rebuilding_dg_id(ipc_page ? shared_load(&ipc_page->cc_dg_id) : -1);
  // A drive outside any group, or naming a group the service does not hold, gets an unknown group
  // state and the no-rebuild end position.
  const auto group = groups.find(drive.dg_id());
  if (group != groups.end() && group->second) {
    info->set_dg_state(static_cast<vornapi::DriveGroupState>(group->second->state()));
    info->set_rebuild_end_pos(group->second->GetPDRequiredSectors());
  } else {
    info->set_dg_state(vornapi::DGS_UNKNOWN);
    info->set_rebuild_end_pos(kNoRebuildPos);
  }
  info->set_numa_node(drive.get_numa_node());
  info->set_is_locating(drive.has_flag(vornapi::PDF_LOCATING));
  info->set_hotspare(hotspare_text(hotspares, drive.guid()));
}

}  // namespace

grpc::Status VornaService::PhysicalDriveList(grpc::ServerContext* /*context*/,
                                             const vornapi::PhysicalDriveListRequest* request,
                                             vornapi::PhysicalDriveListReply* reply) {
  // The readiness gate is checked under the same lock the reply is built under, so readiness
  // cannot change halfway through the listing.
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  const bool all = request->all();
  const bool free = request->free();
  const std::int32_t dg_id = request->dg_id();
  // The group id is checked only when neither flag is set; with "free" alone an unknown id is not
  // refused.
  if (!all && !free && dg_map_.find(dg_id) == dg_map_.end()) {
    return {grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(dg_id) + " not found"};
  }
  for (const auto& [guid, drive] : pd_map_) {
    if (!drive) continue;
    // The choices add up: with "free" and group 2 both asked, a drive matches if it has no group
    // or belongs to group 2.
    const bool selected = all || (free && drive->dg_id() < 0) || drive->dg_id() == dg_id;
    if (!selected) continue;
    fill_drive_info(*drive, dg_map_, hotspares_, ipc_page_, reply->add_physical_drives());
  }
  return grpc::Status::OK;
}

// Lists the id of every non-null drive the service holds, with no filtering.
grpc::Status VornaService::PhysicalDriveListID(grpc::ServerContext* /*context*/,
                                               const vornapi::PhysicalDriveListIDRequest* /*request*/,
                                               vornapi::PhysicalDriveListIDReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  for (const auto& [guid, drive] : pd_map_) {
    if (drive) reply->add_pd_ids(drive->pd_id());
  }
  return grpc::Status::OK;
}

// Returns the shared list fields plus the SMART log for one drive, looked up by id through the
// configuration.
grpc::Status VornaService::PhysicalDriveDescribe(
    grpc::ServerContext* /*context*/, const vornapi::PhysicalDriveDescribeRequest* request,
    vornapi::PhysicalDriveDescribeReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;
  const std::int32_t pd_id = request->pd_id();
  std::string guid;
  // A failed id-to-GUID lookup and a GUID without a live drive both end in the same NOT_FOUND
  // answer.
  const auto drive = config_->GetPhysicalDriveGuid(pd_id, guid) < 0 ? pd_map_.end()
                                                                   : pd_map_.find(guid);
  if (drive == pd_map_.end() || !drive->second) {
    return {grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(pd_id) + " not found"};
  }
  vornapi::PhysicalDriveDetailInfo* info = reply->mutable_physical_drive_detail();
  fill_drive_info(*drive->second, dg_map_, hotspares_, ipc_page_, info);
  // The SMART log is filled into the same detail message after the shared fields.
  fill_smart_log(*drive->second, info->mutable_smart_log());
  return grpc::Status::OK;
}

}  // namespace vorna
