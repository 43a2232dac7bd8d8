// Wide text as the host stores it in buffers: UTF-16 code units, each little
// endian, usually ended by a NUL unit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// The text in `bytes` up to its first NUL unit (all of it when there is none;
// an odd last byte is ignored).
WString wide_from_le_bytes(std::span<const std::uint8_t> bytes);

// Writes at most `out.size() / 2` units of `text`; the rest of `out` is left as it is.
void wide_to_le_bytes(WStringView text, std::span<std::uint8_t> out);

// Appends `text` and a NUL unit.
void append_wide_terminated(std::vector<std::uint8_t>& out, WStringView text);

}  // namespace vorna::os
