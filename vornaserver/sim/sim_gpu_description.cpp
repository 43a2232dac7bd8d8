/*
 * Reads the optional gpu section of a machine description into a SimGpuConfig. Keys left out keep
 * the config's defaults. A malformed compute capability, uuid or PCI address, or any YAML
 * conversion error, yields nullopt, with a message prefixed by the section name written to error
 * when error is given.
 */
#include "vornaserver/sim/sim_gpu_description.h"

#include <cstdio>

#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {
namespace {

// "GPU-" and 32 hexadecimal digits in groups of 8-4-4-4-12.
bool parse_uuid(const std::string& text, std::array<std::uint8_t, 16>* uuid) {
  // rfind at position 0 is a prefix test. Dashes after the prefix are dropped wherever they stand,
  // so only the count of 32 remaining digits is checked, not the 8-4-4-4-12 grouping.
  if (text.rfind("GPU-", 0) != 0) return false;
  std::string hex;
  for (std::size_t i = 4; i < text.size(); ++i) {
    if (text[i] != '-') hex += text[i];
  }
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned byte = 0;
    // Each pair of digits becomes one byte in order: digits "0a1b..." give bytes 0x0a, 0x1b and so
    // on.
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &byte) != 1) return false;
    (*uuid)[i] = static_cast<std::uint8_t>(byte);
  }
  return true;
}

// "dddd:bb:dd.f" in hexadecimal.
bool parse_pci(const std::string& text, SimGpuConfig* config) {
  const auto packed = parse_bdf(text);
  if (!packed) return false;
  // Only domain, bus and device are kept; the function number of the address is not stored.
  const PciAddress address = unpack_pci_address(*packed);
  config->pci_domain = static_cast<int>(address.domain);
  config->pci_bus = static_cast<int>(address.bus);
  config->pci_device = static_cast<int>(address.device);
  return true;
}

}  // namespace

std::optional<SimGpuConfig> parse_gpu_section(const YAML::Node& section, std::string* error) {
  SimGpuConfig config;
  // A missing section is not an error: it yields a config marked not present rather than nullopt.
  if (!section) {
    config.present = false;
    return config;
  }
  auto fail = [&](const std::string& reason) -> std::optional<SimGpuConfig> {
    if (error) *error = "machine description, section gpu: " + reason;
    return std::nullopt;
  };
  try {
    if (const auto cc = section["compute_capability"]) {
      const auto text = cc.as<std::string>();
      // "8.6" gives major 8 and minor 6; text with fewer than two integers is refused.
      if (std::sscanf(text.c_str(), "%d.%d", &config.major, &config.minor) != 2) {
        return fail("compute_capability must read major.minor, not '" + text + "'");
      }
    }
    auto read_int = [&](const char* key, int* value) {
      if (const auto node = section[key]) *value = node.as<int>();
    };
    read_int("multiprocessors", &config.multiprocessors);
    read_int("shared_memory_per_block", &config.shared_memory_per_block);
    read_int("shared_memory_per_block_optin", &config.shared_memory_per_block_optin);
    read_int("driver_version", &config.driver_version);
    if (const auto node = section["sm_clock_mhz"]) config.sm_clock_mhz = node.as<unsigned>();
    if (const auto node = section["stack_size"]) config.stack_size = node.as<std::size_t>();
    if (const auto node = section["p2p_tokens"]) config.p2p_tokens = node.as<bool>();
    if (const auto node = section["uuid"]) {
      if (!parse_uuid(node.as<std::string>(), &config.uuid)) {
        return fail("uuid must read GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
      }
    }
    if (const auto node = section["pci"]) {
      if (!parse_pci(node.as<std::string>(), &config)) return fail("pci must read dddd:bb:dd.f");
    }
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return config;
}

}  // namespace vorna::sim
