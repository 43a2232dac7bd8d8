/*
 * Converts text between UTF-8 and UTF-16, putting U+FFFD in place of malformed input instead of
 * failing. It also formats and parses GUIDs in their braced 8-4-4-4-12 hexadecimal form and
 * compares wide names while ignoring ASCII letter case. Every function is stateless and
 * independent of the others.
 */
#include "vornaserver/platform/os/types.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace vorna::os {

WString to_wide(std::string_view utf8) {
  WString out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // Starts as U+FFFD, so every path that does not decode a valid code point emits the
    // replacement character.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    } else {
      len = 0;  // stray continuation or invalid lead byte
    }
    if (len > 1) {
      bool ok = i + len <= n;
      // Keeps the lead byte's payload bits: a length of 2 gives 0xFF >> 3 = 0x1F (5 bits), 3 gives
      // 0x0F and 4 gives 0x07.
      char32_t v = c & (0xFF >> (len + 1));
      for (size_t k = 1; ok && k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (s[i + k] & 0x3F);
      }
      // Rejects overlong forms: C0 80 decodes to 0, which is below kMin[2] = 0x80, so it becomes
      // U+FFFD.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        // The bytes after the lead are then read again as leads, so a truncated E2 82 at the end
        // yields two U+FFFD.
        len = 1;  // resynchronise on the next byte
      }
    } else if (len == 0) {
      len = 1;
    }
    i += len;
    // For example, U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D followed by
    // 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string to_utf8(WStringView wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = wide[i];
    // Pairs a high surrogate only with an immediately following low surrogate; a lone half of
    // either kind falls to U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string guid_to_string(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::optional<Guid> parse_guid(std::string_view text) {
  // A braced 38-character form is cut to its inner 36 characters, so both forms reach the same
  // check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  // Dashes at their four places and hexadecimal digits everywhere else: 32
  // digits, so that every field below has all of its own.
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (dash_place) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    hex.push_back(text[i]);
  }
  auto take = [&](size_t pos, size_t len) {
    std::uint64_t value = 0;
    // Every digit was already checked, so this cannot fail, and 8 hexadecimal digits fit in the
    // 64-bit value.
    std::from_chars(hex.data() + pos, hex.data() + pos + len, value, 16);
    return value;
  };
  Guid g;
  g.data1 = static_cast<std::uint32_t>(take(0, 8));
  g.data2 = static_cast<std::uint16_t>(take(8, 4));
  g.data3 = static_cast<std::uint16_t>(take(12, 4));
  for (size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(take(16 + 2 * i, 2));
  return g;
}

bool equal_ignoring_case(WStringView a, WStringView b) {
  // Folds only A–Z; other letters must match exactly.
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace vorna::os
