// Text forms of the schema's drive, drive-group, rebuild-speed and LED values
// (log lines, event parameters, API replies), the parsers for the texts that
// arrive in configuration files, the event catalogue and edit requests, the
// state predicates the drive and group code decide on, and the splitting of
// such texts into tokens.
//
// Values come in as plain integers, so any number may arrive: an unknown value
// gives a fixed fallback, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {

// "RAID0" ... "RAID6"; "UNKNOWN" otherwise.
std::string dg_mode_str(std::int32_t mode);
// "offline", "optimal", "degraded", ...; "unknown" otherwise.
std::string dg_state_str(std::int32_t state);
// "online", "failed", ..., "unconfigured bad"; "unknown" otherwise.
std::string pd_state_str(std::int32_t state);
// "NVME_PCI" ... "NVME_FABRIC_NS"; "UNKNOWN" otherwise.
std::string pd_type_str(std::int32_t type);
// "low", "normal", "high"; "(null)" otherwise (the extreme speed included).
std::string rebuild_speed_str(std::int32_t speed);
// "normal", "failure", ..., "missing"; "unknown" otherwise (LP_NONE included).
std::string led_pattern_str(std::int32_t pattern);
// "OFF", "ON", "BLINK"; "UNKNOWN" otherwise.
std::string led_state_str(std::int32_t state);
// "PWR", "ATTN"; "UNKNOWN" otherwise.
std::string led_type_str(std::int32_t type);

// Severity names of the event catalogue, case-sensitive: "info" 10 ...
// "fatal" 50; anything else counts as info (10).
int parse_severity(const std::string& text);
// Case-insensitive pattern name; anything else is LP_NORMAL. Never LP_NONE.
vornapi::LedPattern parse_led_pattern(const std::string& text);
// Only "on"/"ON"/"On" and "blink"/"BLINK"/"Blink" are recognised; anything
// else is LS_OFF.
vornapi::LedState parse_led_state(const std::string& text);
// Case-insensitive "PWR" or "ATTN"; anything else is LT_UNKNOWN.
vornapi::LedType parse_led_type(const std::string& text);
// Case-insensitive "offline", "online", "bad", "good"; anything else is
// PDM_UNKNOWN.
vornapi::PhysicalDriveMarker parse_pd_marker(const std::string& text);
// Case-insensitive "low", "normal", "high" (RBS_LOW, RBS_NORMAL, RBS_HIGH);
// 0 for anything else, the extreme speed's name included.
std::int32_t parse_rebuild_speed(const std::string& text);

// A group that serves I/O: optimal, degraded, partially degraded, recovery,
// init, resync, rescue.
bool dg_state_is_active(std::int32_t state);
// A drive that carries data for its group: online or rebuild.
bool pd_state_is_online(std::int32_t state);
// A drive the server may read and write: online, rebuild, unconfigured good.
bool pd_state_is_usable(std::int32_t state);

// Appends to `out` (not cleared first) the tokens of `source` between runs of
// any of the `delimiters` characters; no token is empty. A source without any
// token (empty, or delimiters only) is appended whole, unchanged.
void split_string(const std::string& source, const std::string& delimiters,
                  std::vector<std::string>& out);

}  // namespace vorna
