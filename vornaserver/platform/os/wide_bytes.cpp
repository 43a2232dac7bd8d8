/*
 * Converts between wide text and the little-endian UTF-16 byte form of host buffers: it reads up
 * to a NUL unit and appends a NUL-ended copy onto a byte vector.
 */
#include "vornaserver/platform/os/wide_bytes.h"

#include <algorithm>

namespace vorna::os {

WString wide_from_le_bytes(std::span<const std::uint8_t> bytes) {
  WString text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first, so the bytes 0x41, 0x00 give u'A'.
    const auto c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == u'\0') break;
    text.push_back(c);
  }
  return text;
}

void wide_to_le_bytes(WStringView text, std::span<std::uint8_t> out) {
  const size_t units = std::min(text.size(), out.size() / 2);
  for (size_t i = 0; i < units; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
}

void append_wide_terminated(std::vector<std::uint8_t>& out, WStringView text) {
  const size_t at = out.size();
  // The resize zero-fills, so the unit after the text is already the NUL that wide_to_le_bytes
  // leaves untouched; "ab" adds 6 bytes.
  out.resize(at + 2 * (text.size() + 1), 0);
  wide_to_le_bytes(text, std::span(out).subspan(at));
}

}  // namespace vorna::os
