/*
 * Formats packed PCI addresses as domain:bus:device.function hex text and parses such text back
 * into the packed form, checking the range of each part.
 */
#include "vornaserver/platform/pci_address.h"

#include <fmt/format.h>

#include <charconv>

namespace vorna {

std::string format_bdf(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                       std::uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", domain, bus, device, function);
}

std::string format_bdf(std::uint64_t packed) {
  const auto a = unpack_pci_address(packed);
  return format_bdf(a.domain, a.bus, a.device, a.function);
}

std::optional<std::uint64_t> parse_bdf(std::string_view text) {
  std::uint32_t parts[4] = {};
  const char separators[4] = {':', ':', '.', '\0'};
  // The domain may use up to 17 bits; a domain of 0x20000 is rejected here rather than silently
  // masked off by pack_pci_address.
  const std::uint32_t limits[4] = {0x1FFFF, 0xFF, 0xFF, 0xFF};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    const auto [next, ec] = std::from_chars(at, end, parts[i], 16);
    if (ec != std::errc() || next == at || parts[i] > limits[i]) return std::nullopt;
    at = next;
    // The function comes last and has no separator after it, so any leftover text fails the end
    // check: "0000:00:1f.3x" gives nullopt.
    if (separators[i] == '\0') break;
    if (at == end || *at != separators[i]) return std::nullopt;
    ++at;
  }
  if (at != end) return std::nullopt;
  return pack_pci_address(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace vorna
