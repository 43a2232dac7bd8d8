// The drive half of VornaConfig::Save: the same configuration bytes, behind a
// header naming this configuration, in the metadata area of every drive that
// carries one.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/config/vorna_config.h"

namespace vorna {

// Writes the header and `config_bytes` to each drive of `drives` that carries
// a metadata area, all drives in parallel. 0, or the last failure in drive
// order; -132 without touching any drive when `config_bytes` is larger than
// the area's configuration region.
int write_config_metadata(const PhysicalDriveMap& drives, const std::string& config_bytes,
                          std::uint64_t uuid_low, std::uint64_t uuid_high);

}  // namespace vorna
