#include "vornaserver/config/nqn_presence.h"

#include <spdlog/spdlog.h>

namespace vorna {

// The NVMe inventory lookups are not part of this build yet; until they are,
// no controller is known, which leaves every group the check guards unchanged.
bool nvme_controller_present(const std::string& nqn) {
  spdlog::debug("No NVMe inventory to look up {}", nqn);
  return false;
}

}  // namespace vorna
