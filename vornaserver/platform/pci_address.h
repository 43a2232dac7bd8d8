// The packed PCI address the server and the kernel driver use, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Function in bits 0..7, device 8..15, bus 16..23, domain 24..40 (17 bits);
// higher bits zero.
constexpr std::uint64_t pack_pci_address(std::uint32_t domain, std::uint32_t bus,
                                         std::uint32_t device, std::uint32_t function) {
  return static_cast<std::uint64_t>(domain & 0x1FFFF) << 24 |
         static_cast<std::uint64_t>(bus & 0xFF) << 16 |
         static_cast<std::uint64_t>(device & 0xFF) << 8 | (function & 0xFF);
}

inline constexpr std::uint64_t kPciAddressMask = (std::uint64_t{1} << 41) - 1;

struct PciAddress {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  friend bool operator==(const PciAddress&, const PciAddress&) = default;
};

constexpr PciAddress unpack_pci_address(std::uint64_t packed) {
  return {static_cast<std::uint32_t>(packed >> 24) & 0x1FFFF,
          static_cast<std::uint32_t>(packed >> 16) & 0xFF,
          static_cast<std::uint32_t>(packed >> 8) & 0xFF,
          static_cast<std::uint32_t>(packed) & 0xFF};
}

// "dddd:bb:dd.f" in lower-case hex with at least that many digits, e.g. "0000:ff:1e.3".
std::string format_bdf(std::uint32_t domain, std::uint32_t bus, std::uint32_t device,
                       std::uint32_t function);
std::string format_bdf(std::uint64_t packed);

// The reverse of format_bdf (any letter case); nullopt for other text or a
// part out of range.
std::optional<std::uint64_t> parse_bdf(std::string_view text);

}  // namespace vorna
