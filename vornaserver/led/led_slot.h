// One registered slot of the LED manager: what its LED hardware is and where
// its indicator registers sit in the port's configuration space.
#pragma once

#include <cstdint>

namespace vorna {

struct LedSlot {
  // Shown to the user; -1 until a configuration gives one.
  std::int32_t slot_id = -1;
  // The indicator registers were found.
  bool loaded = false;
  std::uint32_t pwr_reg = 0;
  std::uint32_t attn_reg = 0;
  std::uint32_t pwr_mask = 0;
  std::uint32_t attn_mask = 0;
  // Slots in a domain of 0x10000 or more keep the built-in values and
  // patterns whatever the configuration says.
  bool use_builtin_values = false;
  bool supported = false;
  bool npem = false;
  std::uint32_t npem_ctrl_reg = 0;
};

}  // namespace vorna
