// Virtual-drive creation: the new drive takes the next blocks of its group's
// free stretch and the lowest free id. What its disk needs once it shows up
// in Windows waits in `vd_arrival_pending` until the disk arrives.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "vornaserver/core/vd_arrival_pending.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/disk_setup_layouts.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/raid/drive_group_geometry.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/raid/vorna_virtual_drive.h"

namespace vorna {
namespace {

constexpr std::size_t kMaxVdsPerGroup = 8;

grpc::Status refuse(grpc::StatusCode code, const std::string& text) {
  spdlog::error("CreateVD: {}", text);
  return {code, text};
}

// Opens the virtual drive's disk and sends one request without output;
// `failure` is the debug text for a refused request.
void send_disk_request(const VornaVirtualDrive& vd, os::DWord code, const void* in,
                       os::DWord in_size, const char* failure) {
  const std::string path = vd.GetDevPath();
  UniqueHandle disk = try_open_device_path(path);
  if (!disk) {
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id(),
                  vd.vd_id(), os::get_last_error());
    return;
  }
  os::DWord returned = 0;
  if (!os::io().device_io_control(disk.get(), code, in, in_size, nullptr, 0, &returned, nullptr)) {
    spdlog::debug(fmt::runtime(failure), os::get_last_error());
  }
}

}  // namespace

std::map<std::uint32_t, VdArrivalActions>& vd_arrival_pending() {
  static std::map<std::uint32_t, VdArrivalActions> pending;
  return pending;
}

grpc::Status VornaService::CreateVD(grpc::ServerContext* /*context*/,
                                    const vornapi::VirtualDriveCreateRequest* request,
                                    vornapi::VirtualDriveCreateReply* reply, bool force_clean) {
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const std::int32_t dg_id = request->dg_id();
  const std::string dg = "DG" + std::to_string(dg_id);
  const auto found = dg_map_.find(dg_id);
  if (found == dg_map_.end() || !found->second) {
    return refuse(grpc::StatusCode::NOT_FOUND, dg + " not found");
  }
  const std::shared_ptr<VornaDriveGroup>& group = found->second;
  // The configuration counts too: an entry the restore could not take keeps
  // its id, and an id of 8 or more would make the next start refuse the file.
  const auto configured = config_->message().dg_map().find(dg_id);
  const std::size_t entries =
      configured == config_->message().dg_map().end()
          ? 0
          : static_cast<std::size_t>(configured->second.virtual_drives_map_size());
  if (std::max(group->vds().size(), entries) >= kMaxVdsPerGroup) {
    return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  dg + ": Exceed max VD number " + std::to_string(kMaxVdsPerGroup));
  }

  const std::uint64_t free_blocks = group->free_block_num();
  const std::string no_space = dg + ": No enough size, free = ";
  std::uint64_t blocks = 0;
  if (request->all_size()) {
    if (free_blocks == 0) return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, no_space + "0");
    blocks = free_blocks;
  } else {
    if (request->size() == 0) return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, no_space + "0");
    // Counted in blocks, so a size near 2^64 stays huge instead of wrapping.
    blocks = group->AlignVDSize(request->size());
    if (blocks == 0 || blocks > free_blocks) {
      const unsigned __int128 free_bytes =
          static_cast<unsigned __int128>(free_blocks) * kBlockBytes;
      return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    no_space + fmt::format("{}", free_bytes) + ", need = " +
                        std::to_string(request->size()));
    }
  }

  const vornapi::VirtualDriveConfig entry =
      config_->AddVirtualDrive(group, group->used_block_num(), blocks);
  VornaVirtualDrive* vd = group->CreateVD(entry);
  if (vd == nullptr) {
    // The group has logged why.
    config_->RemoveVirtualDrive(dg_id, entry.vd_id());
    return {grpc::StatusCode::INTERNAL, ""};
  }

  VdArrivalActions& pending = vd_arrival_pending()[vd->vd_key()];
  pending.vd_writeback_pending = true;
  pending.vd_clean_pending = force_clean;
  // A drive the driver would not start stays configured; a later restart
  // kick starts it, but its layout is never deleted then.
  if (vd->Start() < 0) pending.vd_clean_pending = false;

  SaveConfigAndNotify();
  reply->set_vd_id(entry.vd_id());
  reply->set_vd_uuid(entry.uuid());
  if (event_db_) {
    event_db_->AddEvent(event_code::kVdCreated, {{"dg_id", std::to_string(dg_id)},
                                                  {"vd_id", std::to_string(entry.vd_id())}});
  }
  return grpc::Status::OK;
}

void VornaService::EnableDiskWriteBack(const VornaVirtualDrive& vd) {
  os::disk_setup::DiskCacheInformation cache;
  cache.parameters_savable = 1;
  cache.read_cache_enabled = 1;
  cache.write_cache_enabled = 1;
  send_disk_request(vd, os::disk_setup::ioctl::kSetCacheInformation, &cache, sizeof cache,
                    "Enable disk wb failed. LastError={}");
}

void VornaService::CleanVD(const VornaVirtualDrive& vd) {
  send_disk_request(vd, os::disk_setup::ioctl::kDeleteDriveLayout, nullptr, 0,
                    "Clean VD failed. LastError={}");
}

void VornaService::RunVdFirstArrivalActions(const std::string& disk_name) {
  auto& pending = vd_arrival_pending();
  for (auto& [dg_id, group] : dg_map_) {
    if (!group || group->has_flag(vornapi::DGF_RESCUE) || group->has_flag(vornapi::DGF_READONLY)) {
      continue;
    }
    for (auto& [vd_id, vd] : group->vds()) {
      if (vd.dev_path() != disk_name) continue;
      const auto entry = pending.find(vd.vd_key());
      if (entry == pending.end()) continue;
      // Taken out first: whatever the requests answer, they are not repeated.
      const VdArrivalActions actions = entry->second;
      pending.erase(entry);
      if (actions.vd_clean_pending) CleanVD(vd);
      if (actions.vd_writeback_pending) EnableDiskWriteBack(vd);
    }
  }
}

}  // namespace vorna
