// The volatile-write-cache commands that local and fabric NVMe drives send
// alike (Get and Set Features), with their checks and failure logs.
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// Without a cache (capability 0x20) the answer is "off" and 0, without a
// command; otherwise the feature as read, or the command's error (logged).
int nvme_get_vwc(std::int32_t pd_id, const std::string& path, std::uint64_t id_caps,
                 bool& enabled);
// -129 without a cache; otherwise 0 or the command's error (logged). Sets the
// feature to the low byte of `value`.
int nvme_set_vwc(std::int32_t pd_id, const std::string& path, std::uint64_t id_caps,
                 std::uint32_t value);

}  // namespace vorna
