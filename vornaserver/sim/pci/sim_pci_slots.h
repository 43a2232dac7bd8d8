// PCIe slots of the simulated machine: the downstream port of each slot, with
// the PCI Express capability (Slot Capabilities, Control and Status, with the
// attention and power indicators) and, where described, the NPEM extended
// capability. Every write to a port is recorded, and the slot's power follows
// its Power Controller Control bit, so a test sees exactly what reached the
// indicators and whether a write switched a drive's slot off.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/pci/sim_pci.h"

namespace vorna::sim {

struct PciSlotConfig {
  std::uint64_t address = 0;
  bool power_indicator = true;
  bool attention_indicator = true;
  bool npem = false;
};

// Reads the `pci_slots` section; what is wrong goes to `errors`.
std::vector<PciSlotConfig> read_pci_slots_section(const YAML::Node& section,
                                                  DescriptionErrors& errors);

class SimPciSlots {
 public:
  // Where the port's registers sit in its configuration space.
  static constexpr std::uint32_t kExpressCapability = 0x40;
  static constexpr std::uint32_t kSlotCapabilities = kExpressCapability + 0x14;
  static constexpr std::uint32_t kSlotControl = kExpressCapability + 0x18;
  static constexpr std::uint32_t kSlotStatus = kExpressCapability + 0x1A;
  static constexpr std::uint32_t kNpemCapability = 0x100;
  static constexpr std::uint32_t kNpemControl = kNpemCapability + 0x08;
  // Slot Control at power-up: power indicator on, attention indicator off,
  // slot powered.
  static constexpr std::uint16_t kInitialSlotControl = 0x01C0;
  static constexpr std::uint16_t kPowerControllerControl = 1u << 10;

  struct Write {
    std::uint32_t offset = 0;
    std::uint32_t width = 0;
    std::uint32_t value = 0;
    friend bool operator==(const Write&, const Write&) = default;
  };

  // Adds the port of every described slot, then a port with both indicators
  // for each address in `occupied` (the slots the NVMe controllers sit in)
  // that neither the slots nor the `pci` section describe. false with the
  // reason in `error` when an address is taken.
  bool add(const std::vector<PciSlotConfig>& slots, const std::vector<std::uint64_t>& occupied,
           SimPciBus& bus, std::string* error);

  bool has(std::uint64_t address) const;
  // Every write to the slot's port since it was added (or since clear_writes).
  std::vector<Write> writes(std::uint64_t address) const;
  void clear_writes();
  // Whether the slot has power: Power Controller Control is clear.
  bool powered(std::uint64_t address) const;

 private:
  struct Slot {
    std::vector<Write> writes;
    bool powered = true;
  };
  bool add_port(const PciSlotConfig& config, bool occupied, SimPciBus& bus);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Slot> slots_;
};

}  // namespace vorna::sim
