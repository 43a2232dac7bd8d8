/*
 * Reads the `pci_slots` section and builds a simulated downstream port for each slot on a
 * SimPciBus. add_port fills the port's header, its PCI Express capability and, when asked, the
 * NPEM capability. It then installs a bus write hook that records every write and recomputes power
 * from Slot Control. Recording happens under mutex_, and has, writes, clear_writes and powered
 * read the same map, so a test can inspect what reached the port.
 */
#include "vornaserver/sim/pci/sim_pci_slots.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {
namespace {

constexpr std::uint16_t kPortVendorId = 0x1E5A;
constexpr std::uint16_t kPortDeviceId = 0x0B00;
constexpr std::uint32_t kPciBridgeClass = 0x060400;
constexpr std::uint8_t kBridgeHeaderType = 0x01;
constexpr std::uint8_t kPciExpressId = 0x10;
constexpr std::uint16_t kNpemId = 0x29;

// PCI Express Capabilities: version 2, a downstream port, slot implemented.
constexpr std::uint16_t kDownstreamPortWithSlot = 0x0002 | 0x6 << 4 | 1u << 8;
// Slot Capabilities: power controller and hot-plug, plus the indicators present.
constexpr std::uint32_t kPowerControllerPresent = 1u << 1;
constexpr std::uint32_t kAttentionIndicatorPresent = 1u << 3;
constexpr std::uint32_t kPowerIndicatorPresent = 1u << 4;
constexpr std::uint32_t kHotPlugCapable = 1u << 6;
// Slot Status: a card is present.
constexpr std::uint16_t kPresenceDetectState = 1u << 6;
// NPEM Capability: capable, OK, Locate, Fail, Rebuild and Hot Spare indications.
constexpr std::uint32_t kNpemCapabilities = 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x80;

}  // namespace

std::vector<PciSlotConfig> read_pci_slots_section(const YAML::Node& section,
                                                  DescriptionErrors& errors) {
  std::vector<PciSlotConfig> slots;
  std::set<std::uint64_t> addresses;
  read_section_list(section, "pci_slots", errors, [&](DescriptionMap& m, std::size_t) {
    PciSlotConfig slot;
    if (!m.has("address")) m.fail("needs an address");
    const auto address = m.pci_address("address");
    if (address) {
      m.name(format_bdf(*address));
      if (!addresses.insert(*address).second) m.fail("address", format_bdf(*address) + " is described twice");
    }
    slot.address = address.value_or(0);
    // Absent flags keep PciSlotConfig's defaults: both indicators on, NPEM off.
    slot.power_indicator = m.flag("power_indicator", slot.power_indicator);
    slot.attention_indicator = m.flag("attention_indicator", slot.attention_indicator);
    slot.npem = m.flag("npem", slot.npem);
    slots.push_back(slot);
  });
  return slots;
}

bool SimPciSlots::add(const std::vector<PciSlotConfig>& slots,
                      const std::vector<std::uint64_t>& occupied, SimPciBus& bus, std::string* error) {
  auto is_occupied = [&](std::uint64_t address) {
    return std::find(occupied.begin(), occupied.end(), address) != occupied.end();
  };
  for (const auto& slot : slots) {
    // add_port fails only when the address is already on the bus, so a slot that collides with a
    // `pci` function or an earlier slot is reported as described twice.
    if (!add_port(slot, is_occupied(slot.address), bus)) {
      if (error) *error = "section pci_slots: " + format_bdf(slot.address) + ": is described twice";
      return false;
    }
  }
  // Occupied addresses already present are skipped, whether they are a described slot, a `pci`
  // function or a repeat in the list, so this add_port cannot collide.
  for (const auto address : occupied) {
    // Address 0 is the host bridge: a controller that names no slot.
    if (address == 0 || bus.present(address)) continue;
    add_port(PciSlotConfig{address}, true, bus);
  }
  return true;
}

bool SimPciSlots::add_port(const PciSlotConfig& config, bool occupied, SimPciBus& bus) {
  const std::uint64_t a = config.address;
  if (!bus.add_function(a)) return false;
  bus.poke(a, 0x00, 2, kPortVendorId);
  bus.poke(a, 0x02, 2, kPortDeviceId);
  bus.poke(a, 0x08, 4, kPciBridgeClass << 8);
  bus.poke(a, 0x0E, 1, kBridgeHeaderType);
  bus.set_capabilities(a, {{kPciExpressId, kExpressCapability}});
  bus.poke(a, kExpressCapability + 0x02, 2, kDownstreamPortWithSlot);
  std::uint32_t caps = kPowerControllerPresent | kHotPlugCapable;
  if (config.attention_indicator) caps |= kAttentionIndicatorPresent;
  if (config.power_indicator) caps |= kPowerIndicatorPresent;
  bus.poke(a, kSlotCapabilities, 4, caps);
  // These are protected after the poke, so later server writes to them are dropped, while Slot
  // Control stays writable.
  bus.protect(a, kExpressCapability + 0x02, 2);
  bus.protect(a, kSlotCapabilities, 4);
  bus.poke(a, kSlotControl, 2, kInitialSlotControl);
  // Presence Detect State is set only for an occupied slot.
  bus.poke(a, kSlotStatus, 2, occupied ? kPresenceDetectState : 0);
  if (config.npem) {
    bus.set_extended_capabilities(a, {{kNpemId, 1, kNpemCapability}});
    bus.poke(a, kNpemCapability + 0x04, 4, kNpemCapabilities);
    bus.protect(a, kNpemCapability + 0x04, 4);
  }
  {
    std::lock_guard lock(mutex_);
    // The entry exists before the hook, so powered and writes answer for a slot that has seen no
    // write yet.
    slots_[a] = Slot{};
  }
  bus.set_write_hook(a, [this, &bus, a](std::uint32_t offset, std::uint32_t width, std::uint32_t value) {
    // Slot Control is read before mutex_ is taken, so this object's lock is never held across a
    // call into the bus. For example, a written 0x05C0 has bit 10 set and leaves the slot
    // unpowered, while the initial 0x01C0 keeps it powered.
    const bool powered = (bus.read(a, kSlotControl, 2) & kPowerControllerControl) == 0;
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[a];
    // Every write to the port is recorded at any offset, not only writes to Slot Control.
    slot.writes.push_back({offset, width, value});
    slot.powered = powered;
  });
  return true;
}

bool SimPciSlots::has(std::uint64_t address) const {
  std::lock_guard lock(mutex_);
  return slots_.contains(address);
}

std::vector<SimPciSlots::Write> SimPciSlots::writes(std::uint64_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(address);
  // A copy is returned; an unknown address gives an empty list.
  return it == slots_.end() ? std::vector<Write>{} : it->second.writes;
}

void SimPciSlots::clear_writes() {
  std::lock_guard lock(mutex_);
  for (auto& [address, slot] : slots_) slot.writes.clear();
}

bool SimPciSlots::powered(std::uint64_t address) const {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(address);
  // An unknown address reads as unpowered.
  return it != slots_.end() && it->second.powered;
}

}  // namespace vorna::sim
