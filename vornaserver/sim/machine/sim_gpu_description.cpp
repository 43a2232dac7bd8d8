/*
 * Reads the gpu section into a SimGpuConfig. An absent section yields a config marked not present;
 * any other is read key by key, each key keeping the config's default when missing. Compute
 * capability, uuid and PCI address are parsed from text here, and malformed ones are reported to
 * the shared errors. parse_gpu_section wraps the reader for callers that have no DescriptionErrors
 * of their own.
 */
#include "vornaserver/sim/machine/sim_gpu_description.h"

#include <cstdio>

#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {
namespace {

// "GPU-" and 32 hexadecimal digits in groups of 8-4-4-4-12.
bool parse_uuid(const std::string& text, std::array<std::uint8_t, 16>* uuid) {
  // rfind from position 0 only tests the "GPU-" prefix.
  if (text.rfind("GPU-", 0) != 0) return false;
  std::string hex;
  // Dashes are dropped, and the remaining characters must number exactly 32, two per byte.
  for (std::size_t i = 4; i < text.size(); ++i) {
    if (text[i] != '-') hex += text[i];
  }
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    // Each pair gets a "0x" prefix so it is read as hexadecimal, e.g. "a7" gives 167. A failure
    // part-way leaves the earlier bytes already written into *uuid.
    const auto byte = parse_unsigned("0x" + hex.substr(2 * i, 2));
    if (!byte) return false;
    (*uuid)[i] = static_cast<std::uint8_t>(*byte);
  }
  return true;
}

}  // namespace

SimGpuConfig read_gpu_section(const YAML::Node& section, DescriptionErrors& errors) {
  SimGpuConfig config;
  if (!section) {
    config.present = false;
    return config;
  }
  read_section_map(section, "gpu", errors, [&](DescriptionMap& m) {
    if (const auto text = m.text("compute_capability")) {
      const auto dot = text->find('.');
      const auto major = parse_unsigned(text->substr(0, dot));
      // Without a dot minor stays empty, so "7" fails. "7.5" gives major 7 and minor 5; either
      // part above 99 is refused.
      const auto minor = dot == std::string::npos ? std::nullopt : parse_unsigned(text->substr(dot + 1));
      if (!major || !minor || *major > 99 || *minor > 99) {
        m.fail("compute_capability", "compute_capability must read major.minor, not '" + *text + "'");
      } else {
        config.major = static_cast<int>(*major);
        config.minor = static_cast<int>(*minor);
      }
    }
    config.multiprocessors = m.number<int>("multiprocessors", config.multiprocessors);
    config.shared_memory_per_block = m.number<int>("shared_memory_per_block", config.shared_memory_per_block);
    config.shared_memory_per_block_optin =
        m.number<int>("shared_memory_per_block_optin", config.shared_memory_per_block_optin);
    config.driver_version = m.number<int>("driver_version", config.driver_version);
    config.sm_clock_mhz = m.number<unsigned>("sm_clock_mhz", config.sm_clock_mhz);
    config.stack_size = m.number<std::size_t>("stack_size", config.stack_size);
    config.p2p_tokens = m.flag("p2p_tokens", config.p2p_tokens);
    if (const auto text = m.text("uuid")) {
      if (!parse_uuid(*text, &config.uuid)) m.fail("uuid", "uuid must read GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    }
    // Only domain, bus and device are kept from the unpacked address.
    if (const auto packed = m.pci_address("pci")) {
      const PciAddress address = unpack_pci_address(*packed);
      config.pci_domain = static_cast<int>(address.domain);
      config.pci_bus = static_cast<int>(address.bus);
      config.pci_device = static_cast<int>(address.device);
    }
  });
  return config;
}

std::optional<SimGpuConfig> parse_gpu_section(const YAML::Node& section, std::string* error) {
  // Errors stay local, so only this section's first problem reaches `error`.
  DescriptionErrors errors;
  auto config = read_gpu_section(section, errors);
  if (errors.any()) {
    if (error) *error = "machine description, " + errors.first();
    return std::nullopt;
  }
  return config;
}

}  // namespace vorna::sim
