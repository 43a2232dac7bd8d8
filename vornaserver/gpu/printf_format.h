// Formats one record of the GPU code's printf ring (shared/device_printf.h)
// as the C formatter would have printed the call on the host.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vornaserver/gpu/shared/device_printf.h"

namespace vorna {

// Each conversion gives at most this many characters, its field width and
// precision bounded to match.
inline constexpr std::size_t kMaxConversionText = 255;
// The most text one record can give: its format text and one bounded
// conversion for each argument slot.
inline constexpr std::size_t kMaxPrintfLine = 4096;

// A record as the host reads it: its 256 bytes and a NUL after them, so every
// text in it ends inside the copy.
using PrintfRecordCopy = std::array<std::uint8_t, kPrintfRecordSize + 1>;

// Appends the text of `record`, whose format part starts at `format_offset`
// (below 256), to `out`. Each conversion takes the next 16-byte argument slot
// and is formatted with the type the slot holds, never with the type the
// format names: numbers as 32-bit integers, a, A, e, E, f, g, G as a double
// (a 4-byte slot as a float), s as the text in the slot; n is printed as
// written. Widths and precisions above kMaxConversionText count as that. False when the record is corrupt (a slot length above 256, a slot
// outside the record, a '*' width or precision); `out` then holds what was
// formatted before.
bool format_device_printf(const PrintfRecordCopy& record, std::uint32_t format_offset,
                          std::string& out);

}  // namespace vorna
