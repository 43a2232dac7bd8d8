// The slot side of the LED manager: probing a slot's LED hardware, finding
// its indicator registers and writing patterns into PCI configuration space.
// Everything here runs with the manager's mutex held.
#include <spdlog/spdlog.h>

#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/pci_device.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

constexpr std::uint8_t kPciExpressCapability = 0x10;
constexpr std::uint16_t kNpemExtendedCapability = 0x29;
// Offsets inside the PCI Express capability.
constexpr std::uint32_t kSlotCapabilities = 0x14;
constexpr std::uint32_t kSlotControlAttention = 0x18;  // low byte of Slot Control
constexpr std::uint32_t kSlotControlPower = 0x19;      // high byte of Slot Control
constexpr std::uint32_t kAttentionIndicatorPresent = 1u << 3;
constexpr std::uint32_t kPowerIndicatorPresent = 1u << 4;
// Offsets inside the NPEM capability.
constexpr std::uint32_t kNpemCapability = 0x04;
constexpr std::uint32_t kNpemControl = 0x08;
constexpr std::uint8_t kNpemCapable = 0x01;
// Domains of 0x10000 and more sit behind a device of their own and keep the
// built-in values.
constexpr std::uint64_t kBuiltinValuesDomainBit = std::uint64_t{1} << 40;

const char* width_name(std::uint32_t width) {
  switch (width) {
    case 1: return "byte";
    case 2: return "word";
    default: return "long";
  }
}

std::uint32_t all_ones(std::uint32_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

bool VornaLedManager::ProbeLedSupport(std::uint64_t slot_bdf, LedSlot& slot) {
  if (is_dell_locked()) return true;
  const PciDevice port{slot_bdf, handle_};
  const int express = port.find_cap(kPciExpressCapability);
  if (express < 0) return false;
  const int npem = port.find_ext_cap(kNpemExtendedCapability);
  if (npem >= 0 && (port.read8(npem + kNpemCapability) & kNpemCapable) != 0) {
    // A slot registered again (every configuration edit does) keeps what it
    // shows, a failed drive's indication above all; only a new one starts
    // out normal.
    const bool registered = slot.npem;
    slot.npem = true;
    slot.npem_ctrl_reg = static_cast<std::uint32_t>(npem) + kNpemControl;
    if (!registered) SetNpemPattern(slot_bdf, slot, vornapi::LP_NORMAL);
    return true;
  }
  const std::uint32_t caps = port.read32(express + kSlotCapabilities);
  const std::uint32_t both = kAttentionIndicatorPresent | kPowerIndicatorPresent;
  return caps != 0xFFFFFFFFu && (caps & both) == both;
}

void VornaLedManager::FindIndicatorRegs(std::uint64_t slot_bdf, LedSlot& slot) {
  const int express = PciDevice{slot_bdf, handle_}.find_cap(kPciExpressCapability);
  if (express < 0) {
    spdlog::warn("Failed to query LED reg of {}", format_bdf(slot_bdf));
    return;
  }
  slot.pwr_reg = static_cast<std::uint32_t>(express) + kSlotControlPower;
  slot.attn_reg = static_cast<std::uint32_t>(express) + kSlotControlAttention;
  slot.pwr_mask = led::kPowerIndicatorMask;
  slot.attn_mask = led::kAttentionIndicatorMask;
  slot.loaded = true;
  if ((slot_bdf & kBuiltinValuesDomainBit) != 0) slot.use_builtin_values = true;
}

void VornaLedManager::SetSlotPattern(std::uint64_t slot_bdf, vornapi::LedPattern pattern) {
  const auto it = slots_.find(slot_bdf);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", format_bdf(slot_bdf),
                 led_pattern_str(pattern));
    return;
  }
  const LedSlot& slot = it->second;
  if (!slot.npem && !slot.loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", format_bdf(slot_bdf),
                 led_pattern_str(pattern));
    return;
  }
  if (slot.npem) {
    SetNpemPattern(slot_bdf, slot, pattern);
    return;
  }
  if (shows_other_special(slot_bdf, pattern)) UnsetSpecialPattern(slot_bdf);
  if (has_special(pattern)) {
    SetSpecialPattern(slot_bdf, pattern, slot);  // the lighter thread shows it from now on
    return;
  }
  led::IndicatorPair pair = led::builtin_pattern(pattern);
  if (!slot.use_builtin_values) {
    const auto configured = patterns_.find(pattern);
    pair = configured == patterns_.end() ? led::IndicatorPair{vornapi::LS_OFF, vornapi::LS_OFF}
                                         : configured->second;
  }
  ApplyIndicators(slot_bdf, slot, pair.first, pair.second);
}

void VornaLedManager::ApplyIndicators(std::uint64_t slot_bdf, const LedSlot& slot,
                                      vornapi::LedState pwr, vornapi::LedState attn) {
  std::uint32_t pwr_value = led::builtin_power_value(pwr);
  std::uint32_t attn_value = led::builtin_attention_value(attn);
  if (!slot.use_builtin_values) {
    if (const auto it = pwr_values_.find(pwr); it != pwr_values_.end()) pwr_value = it->second;
    if (const auto it = attn_values_.find(attn); it != attn_values_.end()) attn_value = it->second;
  }
  UpdatePciConfigBits(slot_bdf, slot.pwr_reg, slot.pwr_mask, pwr_value, 1);
  UpdatePciConfigBits(slot_bdf, slot.attn_reg, slot.attn_mask, attn_value, 1);
}

void VornaLedManager::SetNpemPattern(std::uint64_t slot_bdf, const LedSlot& slot,
                                     vornapi::LedPattern pattern) {
  spdlog::debug("Set ({}) LED state with {}", format_bdf(slot_bdf), led_pattern_str(pattern));
  UpdatePciConfigBits(slot_bdf, slot.npem_ctrl_reg, 0xFF, led::npem_control_byte(pattern), 1);
}

void VornaLedManager::UpdatePciConfigBits(std::uint64_t address, std::uint32_t offset,
                                          std::uint32_t mask, std::uint32_t value,
                                          std::uint32_t width) {
  if (width != 1 && width != 2 && width != 4) {
    spdlog::error("Not a supported width: {}", width);
    return;
  }
  const PciDevice device{address, handle_};
  std::uint32_t new_value = value;
  if (mask != 0xFFFFFFFFu) {
    const std::uint32_t current = device.config_read(offset, width);
    if (current == all_ones(width)) {
      spdlog::error("Read PCI configure space error({}): {}", width_name(width), offset);
      return;
    }
    // Bits outside the field belong to other controls of the same register
    // (next to the power indicator sits Power Controller Control, which
    // switches the slot off), so a value never reaches them.
    if ((value & ~mask) != 0) {
      spdlog::warn("LED value {:#x} at offset {} has bits outside mask {:#x}; only the field is written",
                   value, offset, mask);
    }
    new_value = (value & mask) | (current & ~mask);
  }
  if (device.config_write(offset, width, new_value) != 0) {
    spdlog::error("Write PCI configure space error({}): {}", width_name(width), offset);
  }
}

}  // namespace vorna
