/*
 * Keeps the hotspare registry as three maps that must agree: each drive by GUID, the groups each
 * drive serves, and the drives each group's pool holds. Load fills them from the configuration,
 * AddPD, RemovePD and RemoveDG change both directions together, PickHotspare only reads, and
 * SaveToConfig writes the pools back. A drive gains PDF_HOTSPARE when it enters the registry and
 * loses it when unmark drops it.
 */
#include "vornaserver/raid/hotspare_manager.h"

#include <spdlog/spdlog.h>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

void mark_hotspare(VornaPhysicalDrive& drive, bool hotspare) {
  if (hotspare) {
    drive.set_flags(vornapi::PDF_HOTSPARE);
  } else {
    drive.clear_flags(vornapi::PDF_HOTSPARE);
  }
  drive.update_state(kStateKeep);
}

}  // namespace

// Entries are added to what the maps already hold; nothing is cleared first. A missing
// configuration leaves the registry as it is.
void HotspareManager::Load(const PhysicalDriveMap& drives) {
  auto config = VornaConfig::GetInstance();
  if (!config) return;
  for (const auto& [dg_id, pds] : config->message().hotspares()) {
    // The pool entry is made even when no GUID matches, and an empty pool makes PickHotspare fall
    // back to the global one.
    auto& pool = dg_pds_[dg_id];
    for (const auto& guid : pds.pd_guids()) {
      spdlog::debug("hotpare for dg {}: {}", dg_id, guid);
      const auto drive = drives.find(guid);
      if (drive == drives.end() || !drive->second) continue;
      pool.insert(guid);
      pd_dgs_[guid].insert(dg_id);
      hotspare_pds_[guid] = drive->second;
    }
  }
  // Marking happens after the loop, so a drive in several pools is marked once.
  for (const auto& [guid, drive] : hotspare_pds_) mark_hotspare(*drive, true);
  // A drive flagged in its own entry but registered for no group (saved so
  // by an older server) is no hotspare: left flagged, nothing could clear it.
  for (const auto& [guid, drive] : drives) {
    if (drive && drive->has_flag(vornapi::PDF_HOTSPARE) && !hotspare_pds_.contains(guid)) {
      mark_hotspare(*drive, false);
    }
  }
}

void HotspareManager::AddPD(const std::shared_ptr<VornaPhysicalDrive>& drive,
                            const std::set<std::int32_t>& dgs) {
  // A hotspare serves at least one group (or all): a drive registered for
  // none would carry the flag with nothing that could ever clear it.
  if (dgs.empty()) return;
  const std::string& guid = drive->guid();
  for (const std::int32_t dg_id : dgs) {
    pd_dgs_[guid].insert(dg_id);
    dg_pds_[dg_id].insert(guid);
  }
  hotspare_pds_[guid] = drive;
  mark_hotspare(*drive, true);
}

// An unknown GUID is ignored; a known one leaves every pool and loses its flag.
void HotspareManager::RemovePD(const std::string& guid) {
  const auto found = pd_dgs_.find(guid);
  if (found == pd_dgs_.end()) return;
  for (const std::int32_t dg_id : found->second) dg_pds_[dg_id].erase(guid);
  pd_dgs_.erase(found);
  unmark(guid);
}

void HotspareManager::RemoveDG(std::int32_t dg_id) {
  const auto pool = dg_pds_.find(dg_id);
  if (pool == dg_pds_.end()) return;
  // Only a drive whose last group this was loses its flag.
  for (const auto& guid : pool->second) {
    auto& dgs = pd_dgs_[guid];
    dgs.erase(dg_id);
    if (dgs.empty()) {
      pd_dgs_.erase(guid);
      unmark(guid);
    }
  }
  dg_pds_.erase(pool);
}

int HotspareManager::GetHotspareDGs(const std::string& guid, std::set<std::int32_t>& dgs) const {
  const auto found = pd_dgs_.find(guid);
  if (found == pd_dgs_.end()) return -os::kENOENT;
  dgs = found->second;
  return 0;
}

int HotspareManager::PickHotspare(std::int32_t dg_id, std::uint64_t required_sectors,
                                  std::set<std::string>& guids) const {
  const auto own = dg_pds_.find(dg_id);
  // Example: group 3 with no pool, or with an empty one, draws from group -1.
  const auto pool = own != dg_pds_.end() && !own->second.empty()
                        ? own
                        : dg_pds_.find(kGlobalHotspareGroup);
  if (pool == dg_pds_.end()) return -os::kENOENT;
  // The set is cleared only once a pool is found, so when none exists the caller's set keeps its
  // contents.
  guids.clear();
  for (const auto& guid : pool->second) {
    const auto entry = hotspare_pds_.find(guid);
    if (entry == hotspare_pds_.end()) continue;
    const VornaPhysicalDrive& drive = *entry->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid,
                  pd_state_str(drive.state()), drive.usable_sectors(), required_sectors);
    // A missing or failed hotspare is still offered: the caller decides.
    if (drive.has_flag(vornapi::PDF_HOTSPARE) && drive.usable_sectors() >= required_sectors) {
      guids.insert(guid);
    }
  }
  return guids.empty() ? -os::kENOENT : 0;
}

void HotspareManager::SaveToConfig() const {
  auto config = VornaConfig::GetInstance();
  if (!config) return;
  auto& hotspares = *config->message().mutable_hotspares();
  // The saved map is replaced as a whole, and an empty pool is saved as an entry with no GUIDs.
  hotspares.clear();
  for (const auto& [dg_id, pool] : dg_pds_) {
    auto& entry = hotspares[dg_id];
    for (const auto& guid : pool) entry.add_pd_guids(guid);
  }
}

void HotspareManager::unmark(const std::string& guid) {
  const auto found = hotspare_pds_.find(guid);
  if (found == hotspare_pds_.end()) return;
  mark_hotspare(*found->second, false);
  hotspare_pds_.erase(found);
}

}  // namespace vorna
