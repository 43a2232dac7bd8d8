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

static_assert(kMaxPrintfLine >= kPrintfRecordSize + (kPrintfRecordSize - kPrintfFirstSlot) /
                                                        kPrintfSlotSize * kMaxConversionText,
              "a record's format text and one bounded conversion per slot fit in a line");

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal number at `at` (advanced past its digits), saturated at
// kMaxConversionText: no conversion shows more characters than that, while a
// larger field or precision costs the C formatter time and memory in
// proportion to it (seconds, or gigabytes, for a corrupt record's nine digits).
std::size_t bounded_number(std::string_view text, std::size_t& at) {
  std::size_t n = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    n = std::min(n * 10 + static_cast<std::size_t>(text[at] - '0'), kMaxConversionText);
  }
  return n;
}

// The conversion's flags, width and precision, the two numbers bounded, with
// the length modifiers left out; false for a '*' or any other text a C format
// may not carry there.
bool clean_spec(std::string_view body, std::string& spec) {
  std::string bare;
  for (const char c : body) {
    if (kLengthModifiers.find(c) == std::string_view::npos) bare += c;
  }
  spec = "%";
  std::size_t at = 0;
  while (at < bare.size() && kFlags.find(bare[at]) != std::string_view::npos) spec += bare[at++];
  if (at < bare.size() && is_digit(bare[at])) spec += std::to_string(bounded_number(bare, at));
  if (at < bare.size() && bare[at] == '.') {
    ++at;
    spec += '.' + std::to_string(bounded_number(bare, at));
  }
  return at == bare.size();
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
