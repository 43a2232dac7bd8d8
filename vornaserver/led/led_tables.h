// The built-in LED tables: which indicator pair each pattern lights, the
// PCIe indicator control encodings placed in their byte of Slot Control, and
// the NPEM control byte of each pattern. Slots in a domain of 0x10000 or more
// always use these; others start from them until a configuration replaces them.
#pragma once

#include <cstdint>
#include <utility>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::led {

using IndicatorPair = std::pair<vornapi::LedState, vornapi::LedState>;  // power, attention

// The patterns a slot can show, in table order.
inline constexpr vornapi::LedPattern kShownPatterns[] = {
    vornapi::LP_NORMAL, vornapi::LP_FAILURE, vornapi::LP_REBUILD,
    vornapi::LP_LOCATE, vornapi::LP_HOTSPARE, vornapi::LP_MISSING};
inline constexpr vornapi::LedState kLedStates[] = {vornapi::LS_OFF, vornapi::LS_ON,
                                                   vornapi::LS_BLINK};

// (OFF, OFF) for a pattern without a row (LP_NONE).
constexpr IndicatorPair builtin_pattern(vornapi::LedPattern pattern) {
  using enum vornapi::LedState;
  switch (pattern) {
    case vornapi::LP_FAILURE: return {LS_OFF, LS_ON};
    case vornapi::LP_REBUILD: return {LS_ON, LS_ON};
    case vornapi::LP_LOCATE: return {LS_ON, LS_OFF};
    case vornapi::LP_HOTSPARE: return {LS_BLINK, LS_OFF};
    default: return {LS_OFF, LS_OFF};
  }
}

// Power Indicator Control, bits 1-0 of the high byte of Slot Control:
// 01 on, 10 blink, 11 off.
inline constexpr std::uint32_t kPowerIndicatorMask = 0x03;
constexpr std::uint32_t builtin_power_value(vornapi::LedState state) {
  switch (state) {
    case vornapi::LS_ON: return 0x01;
    case vornapi::LS_BLINK: return 0x02;
    default: return 0x03;
  }
}

// Attention Indicator Control, bits 7-6 of the low byte of Slot Control.
inline constexpr std::uint32_t kAttentionIndicatorMask = 0xC0;
constexpr std::uint32_t builtin_attention_value(vornapi::LedState state) {
  return builtin_power_value(state) << 6;
}

// NPEM Control: bit 0 NPEM Enable, 2 OK, 3 Locate, 4 Fail, 5 Rebuild, 7 Hot Spare.
constexpr std::uint8_t npem_control_byte(vornapi::LedPattern pattern) {
  switch (pattern) {
    case vornapi::LP_NORMAL: return 0x05;
    case vornapi::LP_FAILURE: return 0x11;
    case vornapi::LP_REBUILD: return 0x21;
    case vornapi::LP_LOCATE: return 0x09;
    case vornapi::LP_HOTSPARE: return 0x81;
    default: return 0x01;  // LP_MISSING: enabled, nothing lit
  }
}

static_assert(builtin_attention_value(vornapi::LS_OFF) == 0xC0);
static_assert(builtin_attention_value(vornapi::LS_ON) == 0x40);
static_assert(builtin_attention_value(vornapi::LS_BLINK) == 0x80);

}  // namespace vorna::led
