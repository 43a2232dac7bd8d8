/*
 * Converts vornapi codes to display text and text back to codes, with shared predicates over
 * drive-group and drive states. The `_str` functions return a fixed word for each known code and a
 * fallback word for any other. Casing varies by function: modes, drive types and LED states and
 * types are upper case, while states and patterns are lower case. The parsers never fail: unknown
 * text maps to a default code. Severity and LED state parsing match exact spellings; the other
 * parsers lower the ASCII letters first.
 */
#include "vornaserver/states/state_text.h"

#include <algorithm>
#include <cctype>

namespace vorna {
namespace {

// The cast through `unsigned char` keeps bytes above 127 within what `tolower` accepts.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string dg_mode_str(std::int32_t mode) {
  switch (mode) {
    case vornapi::DGM_RAID0: return "RAID0";
    case vornapi::DGM_RAID1: return "RAID1";
    case vornapi::DGM_RAID10: return "RAID10";
    case vornapi::DGM_RAID5: return "RAID5";
    case vornapi::DGM_RAID6: return "RAID6";
    default: return "UNKNOWN";
  }
}

std::string dg_state_str(std::int32_t state) {
  switch (state) {
    case vornapi::DGS_OFFLINE: return "offline";
    case vornapi::DGS_OPTIMAL: return "optimal";
    case vornapi::DGS_DEGRADED: return "degraded";
    case vornapi::DGS_PARTIALLY_DEGRADED: return "partially degraded";
    case vornapi::DGS_RECOVERY: return "recovery";
    case vornapi::DGS_FAILED: return "failed";
    case vornapi::DGS_INIT: return "init";
    case vornapi::DGS_RESYNC: return "resync";
    case vornapi::DGS_RESCUE: return "rescue";
    default: return "unknown";
  }
}

std::string pd_state_str(std::int32_t state) {
  switch (state) {
    case vornapi::PDS_ONLINE: return "online";
    case vornapi::PDS_FAILED: return "failed";
    case vornapi::PDS_OFFLINE: return "offline";
    case vornapi::PDS_REBUILD: return "rebuild";
    case vornapi::PDS_MISSING: return "missing";
    case vornapi::PDS_UNCONFIGURED_GOOD: return "unconfigured good";
    case vornapi::PDS_UNCONFIGURED_BAD: return "unconfigured bad";
    default: return "unknown";
  }
}

std::string pd_type_str(std::int32_t type) {
  switch (type) {
    case vornapi::PDT_NVME_PCI: return "NVME_PCI";
    case vornapi::PDT_NVME_FABRIC: return "NVME_FABRIC";
    case vornapi::PDT_SCSI: return "SCSI";
    case vornapi::PDT_FAKE: return "FAKE";
    case vornapi::PDT_GENERIC_BLK: return "GENERIC_BLK";
    case vornapi::PDT_NVME_FABRIC_NS: return "NVME_FABRIC_NS";
    default: return "UNKNOWN";
  }
}

// Unknown speeds give "(null)". Text that `parse_rebuild_speed` does not know gives 0.
std::string rebuild_speed_str(std::int32_t speed) {
  switch (speed) {
    case vornapi::RBS_LOW: return "low";
    case vornapi::RBS_NORMAL: return "normal";
    case vornapi::RBS_HIGH: return "high";
    default: return "(null)";
  }
}

std::string led_pattern_str(std::int32_t pattern) {
  switch (pattern) {
    case vornapi::LP_NORMAL: return "normal";
    case vornapi::LP_FAILURE: return "failure";
    case vornapi::LP_REBUILD: return "rebuild";
    case vornapi::LP_LOCATE: return "locate";
    case vornapi::LP_HOTSPARE: return "hotspare";
    case vornapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

std::string led_state_str(std::int32_t state) {
  switch (state) {
    case vornapi::LS_OFF: return "OFF";
    case vornapi::LS_ON: return "ON";
    case vornapi::LS_BLINK: return "BLINK";
    default: return "UNKNOWN";
  }
}

std::string led_type_str(std::int32_t type) {
  switch (type) {
    case vornapi::LT_PWR: return "PWR";
    case vornapi::LT_ATTN: return "ATTN";
    default: return "UNKNOWN";
  }
}

// Case-sensitive: "Warning" and any unknown word give `EVS_INFO`.
int parse_severity(const std::string& text) {
  if (text == "info") return vornapi::EVS_INFO;
  if (text == "warning") return vornapi::EVS_WARN;
  if (text == "error") return vornapi::EVS_ERROR;
  if (text == "critical") return vornapi::EVS_CRITICAL;
  if (text == "fatal") return vornapi::EVS_FATAL;
  return vornapi::EVS_INFO;
}

// Case-insensitive, so "LOCATE" gives `LP_LOCATE`. Unknown text also gives `LP_NORMAL`, which
// looks the same as "normal".
vornapi::LedPattern parse_led_pattern(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "normal") return vornapi::LP_NORMAL;
  if (name == "failure") return vornapi::LP_FAILURE;
  if (name == "rebuild") return vornapi::LP_REBUILD;
  if (name == "locate") return vornapi::LP_LOCATE;
  if (name == "hotspare") return vornapi::LP_HOTSPARE;
  if (name == "missing") return vornapi::LP_MISSING;
  return vornapi::LP_NORMAL;
}

// Only the three listed spellings count: "bLINK" and every other text give `LS_OFF`.
vornapi::LedState parse_led_state(const std::string& text) {
  if (text == "on" || text == "ON" || text == "On") return vornapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return vornapi::LS_BLINK;
  return vornapi::LS_OFF;
}

// Unlike the pattern parser, unknown text gives `LT_UNKNOWN` instead of a real type.
vornapi::LedType parse_led_type(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "pwr") return vornapi::LT_PWR;
  if (name == "attn") return vornapi::LT_ATTN;
  return vornapi::LT_UNKNOWN;
}

vornapi::PhysicalDriveMarker parse_pd_marker(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "offline") return vornapi::PDM_OFFLINE;
  if (name == "online") return vornapi::PDM_ONLINE;
  if (name == "bad") return vornapi::PDM_BAD;
  if (name == "good") return vornapi::PDM_GOOD;
  return vornapi::PDM_UNKNOWN;
}

std::int32_t parse_rebuild_speed(const std::string& text) {
  const std::string name = ascii_lower(text);
  if (name == "low") return vornapi::RBS_LOW;
  if (name == "normal") return vornapi::RBS_NORMAL;
  if (name == "high") return vornapi::RBS_HIGH;
  return 0;
}

// Every named state except `DGS_OFFLINE` and `DGS_FAILED` counts as active. Unknown codes do not.
bool dg_state_is_active(std::int32_t state) {
  switch (state) {
    case vornapi::DGS_OPTIMAL:
    case vornapi::DGS_DEGRADED:
    case vornapi::DGS_PARTIALLY_DEGRADED:
    case vornapi::DGS_RECOVERY:
    case vornapi::DGS_INIT:
    case vornapi::DGS_RESYNC:
    case vornapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

// A drive under rebuild counts as online.
bool pd_state_is_online(std::int32_t state) {
  return state == vornapi::PDS_ONLINE || state == vornapi::PDS_REBUILD;
}

// Online drives and unconfigured-good drives count as usable.
bool pd_state_is_usable(std::int32_t state) {
  return pd_state_is_online(state) || state == vornapi::PDS_UNCONFIGURED_GOOD;
}

// Appends to `out` without clearing it. Runs of delimiters count as one, and leading and trailing
// ones are skipped, so "a,,b" with "," gives "a" and "b". A source with no token, such as "" or
// ",,", is appended whole.
void split_string(const std::string& source, const std::string& delimiters,
                  std::vector<std::string>& out) {
  bool any = false;
  std::size_t start = source.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::size_t end = source.find_first_of(delimiters, start);
    // When no delimiter follows, `npos` as the length takes the rest of the string.
    out.push_back(source.substr(start, end == std::string::npos ? end : end - start));
    any = true;
    start = end == std::string::npos ? end : source.find_first_not_of(delimiters, end);
  }
  if (!any) out.push_back(source);
}

}  // namespace vorna
