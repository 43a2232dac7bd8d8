/*
 * Answers the LED manager's IPMI requests without any transport. The drive-state word is still
 * computed, while both sending functions only log at debug level and return -EOPNOTSUPP.
 */
#include "vornaserver/led/ipmi_seam.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/error_codes.h"

namespace vorna::led {

std::uint16_t dell_drive_state_word(vornapi::LedPattern pattern) {
  switch (pattern) {
    case vornapi::LP_FAILURE: return 0x0022;
    case vornapi::LP_REBUILD: return 0x0012;
    case vornapi::LP_LOCATE: return 0x000A;
    case vornapi::LP_HOTSPARE: return 0x0006;
    // Normal, missing and any pattern not listed share 0x0002, so an unlisted pattern is shown as
    // normal.
    default: return 0x0002;  // normal, missing
  }
}

int dell_set_drive_state(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                         std::uint16_t word) {
  spdlog::debug("IPMI is not available: drive state {:#06x} of {:02x}:{:02x}.{:x} not sent", word,
                bus, device, function);
  // The caller gets not-supported, never 0, so no state is reported as shown.
  return -os::kEOPNOTSUPP;
}

int run_ipmi_raw_commands(const std::string& commands) {
  spdlog::debug("IPMI is not available: commands '{}' not sent", commands);
  return -os::kEOPNOTSUPP;
}

}  // namespace vorna::led
