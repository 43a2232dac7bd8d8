#include "vornaserver/gpu/printf_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vorna {
namespace {

constexpr std::string_view kConversions = "%cdiouxXeEfgGaAnps";
constexpr std::string_view kFlags = "-+ #0";
// Length modifiers a format may carry; they are dropped, since the slot's
// own size decides the type passed on.
constexpr std::string_view kLengthModifiers = "hljztLqI";
// Each conversion gives at most this many characters.
constexpr std::size_t kMaxConversionText = 255;

template <class T>
bool append_formatted(std::string& out, const std::string& spec, T value) {
  char text[kMaxConversionText + 1];
  const int n = std::snprintf(text, sizeof text, spec.c_str(), value);
  if (n < 0) return false;
  out.append(text, std::min(static_cast<std::size_t>(n), kMaxConversionText));
  return true;
}

std::int32_t read_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The conversion's flags, width and precision with the length modifiers left
// out, or false for a '*' or any other character a C format may not carry
// there.
bool clean_spec(std::string_view body, std::string& spec) {
  spec = "%";
  for (const char c : body) {
    if (kLengthModifiers.find(c) != std::string_view::npos) continue;
    const bool digit = c >= '0' && c <= '9';
    if (!digit && c != '.' && kFlags.find(c) == std::string_view::npos) return false;
    spec += c;
  }
  return true;
}

}  // namespace

bool format_device_printf(const PrintfRecordCopy& record, std::uint32_t format_offset,
                          std::string& out) {
  if (format_offset + kPrintfFormatSkip >= record.size()) return false;
  const auto* start = reinterpret_cast<const char*>(record.data() + format_offset + kPrintfFormatSkip);
  const std::string_view format(start);  // the copy ends in a NUL
  std::size_t slot = kPrintfFirstSlot;
  std::size_t at = 0;
  for (;;) {
    const std::size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out.append(format.substr(at));
      return true;
    }
    out.append(format.substr(at, percent - at));
    const std::size_t conversion = format.find_first_of(kConversions, percent + 1);
    if (conversion == std::string_view::npos) {
      out.append(format.substr(percent));
      return true;
    }
    const std::string_view whole = format.substr(percent, conversion - percent + 1);
    at = conversion + 1;
    if (slot + kPrintfSlotSize > kPrintfRecordSize) return false;
    const std::uint8_t* arg = record.data() + slot;
    slot += kPrintfSlotSize;
    const std::int32_t length = read_i32(arg);
    if (length > 256) return false;
    const std::uint8_t* value = arg + kPrintfSlotValue;

    const char c = format[conversion];
    if (c == '%') {
      out += '%';
      continue;
    }
    if (c == 'n') {
      out.append(whole);
      continue;
    }
    std::string spec;
    if (!clean_spec(whole.substr(1, whole.size() - 2), spec)) {
      if (whole.find('*') != std::string_view::npos) return false;
      out.append(whole);  // not a conversion the C formatter knows: shown as written
      continue;
    }
    spec += c;
    bool formatted = false;
    switch (c) {
      case 'a': case 'A': case 'e': case 'E': case 'f': case 'g': case 'G': {
        double d;
        if (length == 4) {
          float f;
          std::memcpy(&f, value, sizeof f);
          d = f;
        } else {
          std::memcpy(&d, value, sizeof d);
        }
        formatted = append_formatted(out, spec, d);
        break;
      }
      case 's':
        formatted = append_formatted(out, spec, reinterpret_cast<const char*>(value));
        break;
      case 'p':
        formatted = append_formatted(
            out, spec, reinterpret_cast<void*>(static_cast<std::uintptr_t>(
                           static_cast<std::uint32_t>(read_i32(value)))));
        break;
      case 'd': case 'i': case 'c':
        formatted = append_formatted(out, spec, static_cast<int>(read_i32(value)));
        break;
      default:  // o, u, x, X
        formatted = append_formatted(out, spec, static_cast<unsigned>(read_i32(value)));
        break;
    }
    if (!formatted) return false;
  }
}

}  // namespace vorna
