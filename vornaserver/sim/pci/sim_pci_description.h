// The `pci:` section of a machine description: PCI functions and what their
// configuration space holds.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <vector>

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/pci/sim_pci.h"

namespace vorna::sim {

struct PciFunctionConfig {
  std::uint64_t address = 0;
  std::uint32_t vendor_id = 0xFFFF;
  std::uint32_t device_id = 0xFFFF;
  std::uint32_t class_code = 0;  // 0xCCSSPP
  std::uint8_t revision = 0;
  std::uint8_t header_type = 0;
  std::vector<SimPciBus::Capability> capabilities;
  std::vector<SimPciBus::ExtendedCapability> extended_capabilities;
  struct Register {
    std::uint32_t offset = 0;
    std::uint32_t width = 4;
    std::uint32_t value = 0;
  };
  std::vector<Register> registers;  // applied last
};

// Reads the functions of `section`; what is wrong goes to `errors`.
std::vector<PciFunctionConfig> read_pci_section(const YAML::Node& section, DescriptionErrors& errors);

// Adds read functions to `bus`; false with the reason in `error`.
bool add_pci_functions(const std::vector<PciFunctionConfig>& functions, SimPciBus& bus,
                       std::string* error);

}  // namespace vorna::sim
