#include "vornaserver/drives/release_unused_drives.h"

#include <string>
#include <vector>

#include "vornaserver/config/vorna_config.h"
#include "vornaserver/platform/driver_binding.h"

namespace vorna {

void ReleaseUnusedDrives() {
  // The configured drives live by id, each with its GUID (an NVMe drive's
  // GUID is its NQN); the GUID-keyed table is only a relic of old formats.
  std::vector<std::string> keys;
  if (const auto config = VornaConfig::GetInstance()) {
    for (const auto& [pd_id, drive] : config->message().pd_map_v3()) keys.push_back(drive.guid());
  }
  release_unused_drives(keys);
}

}  // namespace vorna
