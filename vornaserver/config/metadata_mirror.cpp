#include "vornaserver/config/metadata_mirror.h"

namespace vorna {

// No drive class exists yet, so no drive can be in the map and none carries a
// metadata area: there is nothing to write. The metadata writer replaces this.
int write_config_metadata(const PhysicalDriveMap& drives, const std::string& config_bytes,
                          std::uint64_t uuid_low, std::uint64_t uuid_high) {
  return 0;
}

}  // namespace vorna
