#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorna::gpu_rt {

// The management library's text form of a GPU UUID: "GPU-" and the 16 bytes
// as lowercase hexadecimal in groups of 4, 2, 2, 2 and 6 bytes joined by "-".
std::string gpu_uuid_text(std::span<const std::uint8_t, 16> uuid);

}  // namespace vorna::gpu_rt
