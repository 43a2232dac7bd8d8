// Upgrades of configurations written by older formats and older releases.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "vornaserver/config/object_uuid.h"
#include "vornaserver/config/version.h"
#include "vornaserver/config/vorna_config.h"

namespace vorna {
namespace {

using vornapi::DriveGroupConfig;

// Releases up to and including 1.2.2, any build.
constexpr std::uint64_t kLastVersionNeedingFixups = 0x1020002FFFF;
constexpr std::uint32_t kLegacyDriveTimeoutMs = 120000;

// Protobuf maps iterate in no particular order; the upgrades visit keys in
// ascending order so that new identifiers follow the ids.
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Virtual drives of a group must have the ids 0 .. count-1 for their offsets
// to be derived from their order.
bool virtual_drive_ids_are_dense(const DriveGroupConfig& group) {
  const auto& vds = group.virtual_drives_map();
  for (std::int32_t id = 0; id < static_cast<std::int32_t>(vds.size()); ++id) {
    if (!vds.contains(id)) return false;
  }
  return true;
}

// Format 0 kept no offsets: virtual drives lie back to back in id order.
bool derive_block_offsets(vornapi::VornaConfig& config) {
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    if (!virtual_drive_ids_are_dense(group)) {
      spdlog::error("DG{}: virtual drive ids have gaps; cannot derive their offsets", dg_id);
      return false;
    }
    auto& vds = *group.mutable_virtual_drives_map();
    std::uint64_t offset = 0;
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(vds.size()); ++id) {
      auto& vd = vds.at(id);
      vd.set_block_offset(offset);
      offset += vd.block_num();
    }
  }
  return true;
}

// Formats below 2 had no stripe-cache links and no configuration UUID.
void clear_cache_links_and_renew_uuid(vornapi::VornaConfig& config) {
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
  }
  config.set_uuid_low(RandomUuidHalf());
  config.set_uuid_high(RandomUuidHalf());
}

// Format 3 keys drives by pd_id. The drives taken over carry no metadata area.
bool move_drives_to_id_table(vornapi::VornaConfig& config) {
  for (const auto& [pd_id, guid] : config.pd_id_map()) {
    const auto legacy = config.pd_map().find(guid);
    if (legacy == config.pd_map().end()) {
      spdlog::error("PD{}: guid {} has no drive entry", pd_id, guid);
      return false;
    }
    vornapi::PhysicalDriveConfig drive = legacy->second;
    drive.set_guid(guid);
    drive.set_flags(drive.flags() | vornapi::PDF_NO_METADATA);
    drive.set_pd_type(vornapi::PDT_NVME_PCI);
    drive.set_timeout_ms(kLegacyDriveTimeoutMs);
    (*config.mutable_pd_map_v3())[pd_id] = std::move(drive);
  }
  for (auto& [dg_id, group] : *config.mutable_dg_map()) {
    const bool initialising = (group.flags() & vornapi::DGF_INIT) != 0 && group.sync_pos() != 0;
    group.set_init_type(initialising ? vornapi::DGIT_BACKGROUND : vornapi::DGIT_DEFAULT);
  }
  return true;
}

// Format 4 gives every object an identifier.
void assign_object_ids(vornapi::VornaConfig& config) {
  auto& drives = *config.mutable_pd_map_v3();
  for (const auto pd_id : sorted_keys(drives)) {
    drives.at(pd_id).set_uuid(make_object_uuid(kObjectPhysicalDrive));
  }
  auto& groups = *config.mutable_dg_map();
  for (const auto dg_id : sorted_keys(groups)) {
    auto& group = groups.at(dg_id);
    group.set_uuid(make_object_uuid(kObjectDriveGroup));
    auto& vds = *group.mutable_virtual_drives_map();
    for (const auto vd_id : sorted_keys(vds)) {
      vds.at(vd_id).set_uuid(make_object_uuid(kObjectVirtualDrive));
    }
  }
}

// Whether every member of `group` is healthy in the legacy table and present
// on the host; a group that fails is left as it is.
bool members_ready_for_resync(const vornapi::VornaConfig& config, const DriveGroupConfig& group,
                              const NqnPresence& present) {
  constexpr std::uint32_t kUnhealthy =
      vornapi::PDF_ERROR | vornapi::PDF_DISABLED | vornapi::PDF_DEGRADED;
  const auto& members = group.physical_drives_map();
  for (const auto index : sorted_keys(members)) {
    const std::string& guid = members.at(index);
    const auto drive = config.pd_map().find(guid);
    if (drive == config.pd_map().end()) {
      spdlog::warn("DG{}: member {} has no drive entry; left unchanged", group.dg_id(), guid);
      return false;
    }
    if (drive->second.flags() & kUnhealthy) return false;
    if (!present(guid)) {
      spdlog::warn("Not found guid: {}", guid);
      return false;
    }
  }
  return true;
}

}  // namespace

bool VornaConfig::UpgradeConfig() {
  vornapi::VornaConfig upgraded = message_;
  const std::uint32_t version = upgraded.config_ver();
  if (version == 0 && !derive_block_offsets(upgraded)) return false;
  if (version < 2) clear_cache_links_and_renew_uuid(upgraded);
  if (version < 3 && !move_drives_to_id_table(upgraded)) return false;
  if (version < 4) assign_object_ids(upgraded);
  message_.Swap(&upgraded);
  return true;
}

bool VornaConfig::UpgradeRunningVersion(const NqnPresence& present) {
  if (message_.vorna_ver() > kLastVersionNeedingFixups) return true;
  constexpr std::uint32_t kNoResync =
      vornapi::DGF_INCONSISTENT | vornapi::DGF_RESCUE | vornapi::DGF_ZERO_INIT;
  auto& groups = *message_.mutable_dg_map();
  for (const auto dg_id : sorted_keys(groups)) {
    auto& group = groups.at(dg_id);
    if (group.mode() == vornapi::DGM_RAID0 || (group.flags() & kNoResync)) continue;
    if (group.flags() & (vornapi::DGF_INIT | vornapi::DGF_RESYNC)) {
      group.set_sync_pos(0);
    } else if (members_ready_for_resync(message_, group, present)) {
      group.set_flags(group.flags() | vornapi::DGF_DIRTY);
    }
  }
  return true;
}

}  // namespace vorna
