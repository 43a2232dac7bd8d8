// The registry of hotspares: drives held in reserve for the groups they are
// dedicated to, or for any group (group id -1, the global pool). Every
// registered drive carries PDF_HOTSPARE. No lock of its own: the service
// calls it under the service mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vornaserver/config/vorna_config.h"

namespace vorna {

inline constexpr std::int32_t kGlobalHotspareGroup = -1;

class HotspareManager {
 public:
  // Rebuilds the registry from the configuration's hotspares. A GUID that
  // names no drive of `drives` is skipped: there is nothing to mark or pick.
  void Load(const PhysicalDriveMap& drives);
  void AddPD(const std::shared_ptr<VornaPhysicalDrive>& drive, const std::set<std::int32_t>& dgs);
  void RemovePD(const std::string& guid);
  // Drives serving other groups as well stay hotspares for them.
  void RemoveDG(std::int32_t dg_id);
  // 0, or -os::kENOENT when the drive is no hotspare.
  int GetHotspareDGs(const std::string& guid, std::set<std::int32_t>& dgs) const;
  // The drives of the group's own pool (the global pool only when the group
  // has none) that are marked hotspare and hold `required_sectors`. A group
  // with its own pool never falls back to the global one. 0, or -os::kENOENT
  // when none qualifies.
  int PickHotspare(std::int32_t dg_id, std::uint64_t required_sectors,
                   std::set<std::string>& guids) const;
  // Writes the registry into the configuration (the caller saves it).
  void SaveToConfig() const;

 private:
  void unmark(const std::string& guid);

  std::map<std::string, std::shared_ptr<VornaPhysicalDrive>> hotspare_pds_;
  std::map<std::string, std::set<std::int32_t>> pd_dgs_;
  std::map<std::int32_t, std::set<std::string>> dg_pds_;
};

}  // namespace vorna
