/*
 * Turns the scalar texts of a YAML machine description into typed values and records each problem
 * in DescriptionErrors, which keeps only the first. The free parsers read decimal or 0x
 * hexadecimal, and parse_signed and parse_byte_size build on parse_unsigned. Each DescriptionMap
 * reader goes through node(), which marks its key as known, then through scalar(), which refuses
 * non-scalar values. finish() runs after the reads and refuses every key nothing asked for.
 */
#include "vornaserver/sim/base/description_values.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "vornaserver/platform/pci_address.h"
#include "vornaserver/sim/base/sim_text.h"

namespace vorna::sim {

// The 0x prefix counts only with a digit after it, so "0x" alone stays decimal and fails on the
// 'x'. from_chars here takes no sign, blank or trailing text, and values above 2^64-1 are out of
// range, so each of these yields nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto magnitude = parse_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The magnitude may reach 2^63 only when negative: "-9223372036854775808" gives 0 - 2^63,
    // which wraps to the bit pattern of the int64 minimum.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  static const std::pair<std::string_view, int> kUnits[] = {
      {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  for (const auto& [unit, shift] : kUnits) {
    // The unit must follow at least one character and is matched case-sensitively: "512MiB" gives
    // 512 << 20 = 536870912, and "0x10KiB" gives 16384.
    if (text.size() > unit.size() && text.ends_with(unit)) {
      const auto base = parse_unsigned(text.substr(0, text.size() - unit.size()));
      // Refuses a base whose shift would lose high bits: with TiB (shift 40) the largest accepted
      // base is 2^24-1.
      if (!base || *base > (~std::uint64_t{0} >> shift)) return std::nullopt;
      return *base << shift;
    }
  }
  return parse_unsigned(text);
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (const char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool is_folder_below_system_drive(std::string_view path) {
  const std::string folded = folded_windows_path(path);
  if (!folded.starts_with("c:\\")) return false;
  std::string_view rest = std::string_view(folded).substr(3);
  // Each backslash-separated step after the drive prefix is checked, and empty steps from doubled
  // or trailing backslashes pass.
  while (!rest.empty()) {
    const auto end = rest.find('\\');
    const std::string_view step = rest.substr(0, end);
    if (step == "." || step == "..") return false;
    if (step.find(':') != std::string_view::npos) return false;  // no other drive or stream
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

DescriptionMap::DescriptionMap(const YAML::Node& node, std::string place, DescriptionErrors& errors)
    : node_(node), place_(std::move(place)), errors_(&errors) {}

void DescriptionMap::name(std::string_view id) { place_ += fmt::format(" ({})", id); }

void DescriptionMap::fail(std::string_view key, std::string_view message) {
  errors_->add(fmt::format("{}, key '{}': {}", place_, key, message));
}

void DescriptionMap::fail(std::string_view message) {
  errors_->add(fmt::format("{}: {}", place_, message));
}

void DescriptionMap::finish() {
  if (!node_.IsMap()) return;
  // Stops at the first unknown key, since DescriptionErrors keeps only one message; a non-scalar
  // key is named "?".
  for (const auto& entry : node_) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "?";
    if (!known_.contains(key)) {
      fail(fmt::format("unknown key '{}'", key));
      return;
    }
  }
}

std::vector<std::string> DescriptionMap::keys() const {
  std::vector<std::string> out;
  if (!node_.IsMap()) return out;
  for (const auto& entry : node_) out.push_back(entry.first.IsScalar() ? entry.first.Scalar() : "?");
  return out;
}

YAML::Node DescriptionMap::node(std::string_view key) {
  // The key is marked known before any check, so finish() never refuses a key that was read, even
  // when the node is not a map or the key is absent.
  known_.emplace(key);
  if (!node_.IsMap()) return YAML::Node();
  return node_[std::string(key)];
}

bool DescriptionMap::has(std::string_view key) {
  const YAML::Node value = node(key);
  return value && !value.IsNull();
}

std::optional<std::string> DescriptionMap::scalar(std::string_view key, std::string_view what) {
  const YAML::Node value = node(key);
  // Absent or null is not an error here; only a map or list value is refused, with `what` naming
  // the expected form.
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) {
    fail(key, fmt::format("must be {}", what));
    return std::nullopt;
  }
  return value.Scalar();
}

std::optional<std::string> DescriptionMap::text(std::string_view key) {
  return scalar(key, "a text");
}

std::string DescriptionMap::text(std::string_view key, std::string fallback) {
  return text(key).value_or(std::move(fallback));
}

bool DescriptionMap::number_in_range(std::string_view key, const std::string& text, std::int64_t min,
                                     std::uint64_t max, std::uint64_t* bits) {
  // A leading '-' takes the signed path, which checks only min. For an unsigned T, min is 0, so
  // "-1" is out of range. For int8_t, "-128" passes and bits holds the two's-complement pattern
  // that number() casts back through int64.
  if (text.starts_with('-')) {
    const auto value = parse_signed(text);
    if (!value) {
      fail(key, fmt::format("'{}' is not a number", text));
      return false;
    }
    if (*value < min) {
      fail(key, fmt::format("{} is out of range", text));
      return false;
    }
    *bits = static_cast<std::uint64_t>(*value);
    return true;
  }
  const auto value = parse_unsigned(text);
  if (!value) {
    fail(key, fmt::format("'{}' is not a number", text));
    return false;
  }
  // For int8_t max is 127, so "200" is refused as too large.
  if (*value > max) {
    fail(key, fmt::format("{} is too large (at most {})", text, max));
    return false;
  }
  *bits = *value;
  return true;
}

std::optional<std::uint64_t> DescriptionMap::size(std::string_view key) {
  const auto text = scalar(key, "a size");
  if (!text) return std::nullopt;
  const auto value = parse_byte_size(*text);
  if (!value) fail(key, fmt::format("'{}' is not a size (a number of bytes, or with KiB, MiB, GiB, TiB)", *text));
  return value;
}

// The fallback is returned both when the key is absent and when its text is neither true nor
// false.
bool DescriptionMap::flag(std::string_view key, bool fallback) {
  const auto text = scalar(key, "true or false");
  if (!text) return fallback;
  const std::string folded = to_lower(*text);
  if (folded == "true") return true;
  if (folded == "false") return false;
  fail(key, fmt::format("'{}' is not true or false", *text));
  return fallback;
}

std::optional<std::uint64_t> DescriptionMap::pci_address(std::string_view key) {
  const auto text = scalar(key, "a PCI address");
  if (!text) return std::nullopt;
  const auto address = parse_bdf(*text);
  if (!address) fail(key, fmt::format("'{}' is not a PCI address (dddd:bb:dd.f)", *text));
  return address;
}

std::vector<std::string> DescriptionMap::texts(std::string_view key) {
  const YAML::Node value = node(key);
  std::vector<std::string> out;
  if (!value || value.IsNull()) return out;
  if (value.IsScalar()) {
    out.push_back(value.Scalar());
    return out;
  }
  if (!value.IsSequence()) {
    fail(key, "must be a list of texts");
    return out;
  }
  // One non-scalar item refuses the whole list and empties it, rather than keeping the items read
  // before it.
  for (const auto& item : value) {
    if (!item.IsScalar()) {
      fail(key, "must be a list of texts");
      return {};
    }
    out.push_back(item.Scalar());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> DescriptionMap::hex(std::string_view key) {
  const auto text = scalar(key, "hexadecimal bytes");
  if (!text) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  int high = -1;
  // Separators are skipped anywhere, even inside a byte: "de:ad be-ef" gives {0xde, 0xad, 0xbe,
  // 0xef}, and "d:e" gives {0xde}.
  for (const char c : *text) {
    if (c == ':' || c == '-' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      fail(key, fmt::format("'{}' is not hexadecimal", *text));
      return std::nullopt;
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // high holds the first digit of a pair until the second arrives, and -1 means no digit is
    // pending.
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    fail(key, "odd number of hex digits");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace vorna::sim
