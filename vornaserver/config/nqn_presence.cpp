/*
 * Treats a controller as present when either device-path lookup for its NQN returns 0.
 */
#include "vornaserver/config/nqn_presence.h"

#include "vornaserver/platform/device_lookup.h"

namespace vorna {

bool nvme_controller_present(const std::string& nqn) {
  std::string path;
  return get_devpath_by_nqn(nqn, path, true) == 0 || get_devpath_by_nqn(nqn, path, false) == 0;
}

}  // namespace vorna
