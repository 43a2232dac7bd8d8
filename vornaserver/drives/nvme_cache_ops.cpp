/*
 * Reads and sets an NVMe drive's volatile write cache through Get and Set Features. The capability
 * bits are checked first, so drives without a cache are sent no command.
 */
#include "vornaserver/drives/nvme_cache_ops.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

int nvme_get_vwc(std::int32_t pd_id, const std::string& path, std::uint64_t id_caps,
                 bool& enabled) {
  if ((id_caps & nvme_cap::kVolatileWriteCache) == 0) {
    enabled = false;
    return 0;
  }
  const int rc = nvme_dev_get_feature(path, &enabled);
  if (rc != 0) spdlog::error("Failed to get VWC of PD{}: {}", pd_id, rc);
  return rc;
}

int nvme_set_vwc(std::int32_t pd_id, const std::string& path, std::uint64_t id_caps,
                 std::uint32_t value) {
  if ((id_caps & nvme_cap::kVolatileWriteCache) == 0) return -os::kENOTSUP;
  // Only the low byte reaches the device: a value of 0x101 sets 0x01.
  const int rc = nvme_dev_set_feature(path, value & 0xFF);
  if (rc != 0) spdlog::error("Failed to disable VWC of PD{}: {}", pd_id, rc);
  return rc;
}

}  // namespace vorna
