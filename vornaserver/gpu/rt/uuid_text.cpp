/*
 * Appends each byte as two lowercase hex digits, inserting '-' before bytes 4, 6, 8 and 10.
 */
#include "vornaserver/gpu/rt/uuid_text.h"

#include <fmt/format.h>

namespace vorna::gpu_rt {

std::string gpu_uuid_text(std::span<const std::uint8_t, 16> uuid) {
  std::string text = "GPU-";
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", uuid[i]);
  }
  return text;
}

}  // namespace vorna::gpu_rt
