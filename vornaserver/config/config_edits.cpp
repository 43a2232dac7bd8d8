// The edits the service core makes to the configuration; none of them saves.
#include <spdlog/spdlog.h>

#include "vornaserver/config/object_uuid.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// Auto-assigned pd_id values range over 0 to 31.
constexpr std::int32_t kMaxPhysicalDrives = 32;
constexpr std::uint32_t kGlobalRange = 0;

}  // namespace

// XORs each key byte with the GUID read backwards and cyclically: for GUID "ab", bytes 0, 1 and 2
// use 'b', 'a' and 'b'. XOR is its own inverse, so the same call masks a key in SetSedKey and
// unmasks it in GetSedKey. A GUID of size 0 returns the key as is, before the modulo below could
// divide by zero.
std::string mask_sed_key(const std::string& key, const std::string& guid) {
  std::string out = key;
  const size_t n = guid.size();
  if (n == 0) return key;
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= guid[(n - 1 - i % n)];
  return out;
}

int VornaConfig::AddPhysicalDrive(const std::string& guid, vornapi::PhysicalDriveType pd_type,
                                  std::uint32_t flags, std::int32_t pd_id,
                                  std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects,
                                  std::uint64_t uuid) {
  auto& drives = *message_.mutable_pd_map_v3();
  // -1 asks for the lowest free id. For example, with ids 0, 1 and 3 taken the drive gets 2, and
  // with all 32 taken the result is -ENOSPC. An explicit id is used as given, and every field set
  // below overwrites an existing entry at that id.
  if (pd_id == -1) {
    for (std::int32_t id = 0; id < kMaxPhysicalDrives && pd_id == -1; ++id) {
      if (!drives.contains(id)) pd_id = id;
    }
    if (pd_id == -1) return -os::kENOSPC;
  }
  auto& drive = drives[pd_id];
  // A uuid of 0 asks for a fresh one.
  drive.set_uuid(uuid != 0 ? uuid : make_object_uuid(kObjectPhysicalDrive));
  drive.set_pd_id(pd_id);
  drive.set_dg_id(-1);
  drive.set_guid(guid);
  drive.set_flags(flags);
  drive.set_rebuild_pos(~std::uint64_t{0});
  drive.set_pd_type(pd_type);
  drive.set_timeout_ms(timeout_ms);
  drive.set_restricted_nr_sects(restricted_nr_sects);
  // GetSedKey undoes the mask, so the drive entry carries the key as GetSedKey returns it.
  if (HasSedKey(guid, kGlobalRange)) drive.set_sed_key(GetSedKey(guid, kGlobalRange));
  return pd_id;
}

void VornaConfig::RemovePhysicalDrive(std::int32_t pd_id) {
  message_.mutable_pd_map_v3()->erase(pd_id);
}

void VornaConfig::RemoveDriveGroup(std::int32_t dg_id) { message_.mutable_dg_map()->erase(dg_id); }

void VornaConfig::RemoveVirtualDrive(std::int32_t dg_id, std::int32_t vd_id) {
  auto& groups = *message_.mutable_dg_map();
  const auto group = groups.find(dg_id);
  // An unknown group leaves the configuration unchanged.
  if (group != groups.end()) group->second.mutable_virtual_drives_map()->erase(vd_id);
}

void VornaConfig::SetBackupSlot(std::int32_t pd_id, std::uint64_t slot_bdf) {
  auto& drives = *message_.mutable_pd_map_v3();
  const auto drive = drives.find(pd_id);
  if (drive == drives.end()) {
    spdlog::error("PD{}: no configuration entry to record its slot in", pd_id);
    return;
  }
  // The domain sits above bit 24 and the bdf in the low 24 bits. For example, 0x010A1B2C gives
  // domain 0x01 and bdf 0x0A1B2C.
  drive->second.set_backup_slot_domain(static_cast<std::uint32_t>(slot_bdf >> 24));
  drive->second.set_backup_slot_bdf(static_cast<std::uint32_t>(slot_bdf & 0xFFFFFF));
}

int VornaConfig::GetPhysicalDriveGuid(std::int32_t pd_id, std::string& guid) const {
  const auto drive = message_.pd_map_v3().find(pd_id);
  // On a miss, guid is left untouched.
  if (drive == message_.pd_map_v3().end()) return -os::kENOENT;
  guid = drive->second.guid();
  return 0;
}

void VornaConfig::SetSedKey(const std::string& guid, std::uint32_t range, const std::string& key) {
  if (guid.empty()) {
    spdlog::error("Refusing to store a SED key for an empty drive GUID");
    return;
  }
  // operator[] creates sed_conf's entry for the GUID on demand, and a key already stored for the
  // range is replaced.
  auto& ranges = *(*message_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key();
  ranges[range] = mask_sed_key(key, guid);
}

std::string VornaConfig::GetSedKey(const std::string& guid, std::uint32_t range) const {
  // The HasSedKey check means the at() calls below only run for entries known to exist. Otherwise
  // the result is an empty string.
  if (!HasSedKey(guid, range)) return {};
  return mask_sed_key(message_.sed_conf().key_map().at(guid).range_key().at(range), guid);
}

bool VornaConfig::HasSedKey(const std::string& guid, std::uint32_t range) const {
  if (guid.empty() || !message_.has_sed_conf()) return false;
  const auto& keys = message_.sed_conf().key_map();
  const auto entry = keys.find(guid);
  return entry != keys.end() && entry->second.range_key().contains(range);
}

void VornaConfig::DeleteSedKey(const std::string& guid, std::uint32_t range) {
  if (!message_.has_sed_conf()) return;
  auto& keys = *message_.mutable_sed_conf()->mutable_key_map();
  const auto entry = keys.find(guid);
  if (entry == keys.end()) return;
  entry->second.mutable_range_key()->erase(range);
  // Removing a GUID's last range also drops its entry, so key_map keeps no GUID without ranges.
  if (entry->second.range_key().empty()) keys.erase(entry);
}

void VornaConfig::SetLedConfig(const vornapi::LedConfig& led) {
  // CopyFrom replaces the whole stored LED configuration rather than merging into it.
  message_.mutable_led_conf()->CopyFrom(led);
}

void VornaConfig::EnableSubscription(bool enabled) {
  // Creates subscription_conf if it isn't there yet.
  message_.mutable_subscription_conf()->set_enabled(enabled);
}

}  // namespace vorna
