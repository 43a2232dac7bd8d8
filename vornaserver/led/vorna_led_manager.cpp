/*
 * Holds the LED manager's configuration, slot registry and per-drive pattern tables, and routes
 * each drive's pattern to one of three outputs. Public methods take mutex_ and then call locked
 * helpers such as RefreshLeds and SetSlotPattern, which expect the lock to be held. Because mutex_
 * is not recursive, SetConfig releases it around AddSlot and SetAllLeds. Every slot or device-path
 * change rewrites all remembered slot patterns. The singleton lives in an atomic shared pointer
 * that the process reset clears.
 */
#include "vornaserver/led/vorna_led_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "vornaserver/base/process_state.h"
#include "vornaserver/led/dell_drive_state.h"
#include "vornaserver/led/ipmi_raw_commands.h"
#include "vornaserver/led/led_config_file.h"
#include "vornaserver/led/led_config_select.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/sysinfo.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Caps slot_count_: at most 32 led_bdf entries of a configuration are registered.
constexpr int kMaxSlots = 32;
// A domain must fit in 16 bits, because it is packed above the 24-bit bus/device/function value.
constexpr std::uint32_t kMaxDomain = 0xFFFF;

// Cleared by the process reset, so a later GetInstance builds a fresh manager.
std::atomic<std::shared_ptr<VornaLedManager>> instance_holder;

std::string slot_id_text(std::int32_t slot_id) {
  return slot_id == -1 ? "N/A" : std::to_string(slot_id);
}

}  // namespace

vornapi::LedPattern pattern_for_state(const PdLedInfo& info) {
  switch (info.state) {
    case vornapi::PDS_FAILED:
    case vornapi::PDS_UNCONFIGURED_BAD: return vornapi::LP_FAILURE;
    case vornapi::PDS_REBUILD: return vornapi::LP_REBUILD;
    case vornapi::PDS_MISSING: return vornapi::LP_MISSING;
    case vornapi::PDS_UNCONFIGURED_GOOD:
      // Only an unconfigured good drive can show the hotspare pattern; every other state ignores
      // the flag.
      return info.hotspare ? vornapi::LP_HOTSPARE : vornapi::LP_NORMAL;
    default: return vornapi::LP_NORMAL;
  }
}

std::shared_ptr<VornaLedManager> VornaLedManager::GetInstance(VornaHandlePtr handle) {
  // The creation lock makes the check and the creation one step, so two first callers cannot build
  // two managers.
  const auto creation_lock = lock_singleton_creation();
  if (auto existing = instance_holder.load()) return existing;
  auto created = std::make_shared<VornaLedManager>(std::move(handle));
  instance_holder.store(created);
  register_process_reset([] { instance_holder.store(nullptr); });
  return created;
}

VornaLedManager::VornaLedManager(VornaHandlePtr handle) : handle_(std::move(handle)) {
  if (!handle_) spdlog::error("vorna handle is NULL.");
  for (const auto state : led::kLedStates) {
    pwr_values_[state] = led::builtin_power_value(state);
    attn_values_[state] = led::builtin_attention_value(state);
  }
  // Built-in tables are filled before any configuration, so a slot set before SetConfig still has
  // values to write.
  for (const auto pattern : led::kShownPatterns) patterns_[pattern] = led::builtin_pattern(pattern);
}

VornaLedManager::~VornaLedManager() {
  // exchange makes the stop happen once; the thread is joined before SetAllLeds, so no lighter
  // write follows the normal pattern.
  if (running_.exchange(false) && lighter_.joinable()) lighter_.join();
  SetAllLeds(vornapi::LP_NORMAL);
}

void VornaLedManager::SetConfig(const vornapi::LedConfig& config) {
  // AddSlot and SetAllLeds take the main mutex themselves, so it is held for
  // the steps around them, not across them.
  std::vector<std::pair<std::uint64_t, std::int32_t>> new_slots;
  {
    std::lock_guard lock(mutex_);
    // Example: 40 BDFs give 32 slots, and entries past index 31 are ignored.
    slot_count_ = std::min(config.led_bdf_size(), kMaxSlots);
    auto_import_ = config.auto_import();
    vendor_ = config.vendor();
    product_ = config.product();
    enabled_cmd_ = config.enabled_cmd();
    init_all_led_ = config.init_all_led();
    slot_id_offset_ = config.slot_id_offset();
    use_conf_addr_ = config.use_conf_addr();
    use_conf_pattern_ = config.use_conf_pattern();
    // A configuration from the API may lack entries a LED file always has:
    // a missing value or pattern keeps the one in use, a missing domain is 0
    // (older stored configurations have none).
    if (use_conf_addr_) {
      std::lock_guard special(special_mutex_);  // the lighter thread reads the values
      for (const auto state : led::kLedStates) {
        if (const auto it = config.pwr_state().find(state); it != config.pwr_state().end()) {
          pwr_values_[state] = it->second;
        }
        if (const auto it = config.attn_state().find(state); it != config.attn_state().end()) {
          attn_values_[state] = it->second;
        }
      }
    }
    for (int i = 0; i < slot_count_; ++i) {
      const std::uint32_t domain = i < config.led_domain_size() ? config.led_domain(i) : 0;
      // Such a slot is skipped entirely rather than clamped.
      if (domain > kMaxDomain) continue;
      // Example: domain 1 and BDF 0x3A0000 pack to 0x13A0000; BDF bits above the low 24 are
      // dropped.
      const std::uint64_t address =
          static_cast<std::uint64_t>(domain) << 24 | (config.led_bdf(i) & 0xFFFFFFu);
      // The slot id is the index plus the offset, so with offset 1 the first BDF is numbered 1.
      new_slots.emplace_back(address, static_cast<std::int32_t>(i + slot_id_offset_));
    }
  }
  // A slot already registered keeps its map entry and is probed again and renumbered.
  for (const auto& [address, slot_id] : new_slots) AddSlot(address, slot_id);

  std::string enabled_cmd;
  bool init_all_led = false;
  {
    std::lock_guard lock(mutex_);
    if (use_conf_pattern_) {
      for (const auto pattern : led::kShownPatterns) {
        const auto it = config.pattern().find(pattern);
        if (it == config.pattern().end()) continue;
        // Only patterns the configuration lists are replaced; the rest keep their built-in or
        // earlier values.
        patterns_[pattern] = {it->second.pwr(), it->second.attn()};
      }
    }
    StoreSpecialPatterns(config);
    // An empty name turns the reset step off.
    if (config.reset_pattern_before_set().empty()) {
      reset_pattern_ = vornapi::LP_NONE;
    } else {
      reset_pattern_ = parse_led_pattern(config.reset_pattern_before_set());
      spdlog::debug("led: reset parttern with {} before set", config.reset_pattern_before_set());
    }
    // Copied under the lock, so the IPMI command and SetAllLeds below run without mutex_, which
    // SetAllLeds takes itself.
    enabled_cmd = enabled_cmd_;
    init_all_led = init_all_led_;
  }

  // Marked before the enable command runs, so a failed command still leaves the configuration
  // counted as set.
  config_set_ = true;
  spdlog::info("LED config set");
  // The text "null" is treated the same as no command.
  if (!enabled_cmd.empty() && enabled_cmd != "null") {
    if (led::run_ipmi_raw_commands(enabled_cmd) < 0) {
      spdlog::error("Failed to enable LED. Command: {}", enabled_cmd);
    } else {
      spdlog::info("LED config enabled");
    }
  }
  if (init_all_led) SetAllLeds(vornapi::LP_NORMAL);
}

int VornaLedManager::LoadConfig(vornapi::LedConfig& config) {
  std::string default_path;
  const int found_default = led::find_led_config_file(handle_, default_path, true);
  std::string vendor;
  // The default file is read only when sys_vendor can also be read, and its read result is not
  // kept.
  if (found_default == 0 && get_sysinfo(vendor, "sys_vendor") == 0) {
    spdlog::info("Read {} default LED config", vendor);
    led::read_led_config_file(config, default_path, true);
  }
  std::string product_path;
  const int found_product = led::find_led_config_file(handle_, product_path, false);
  // With no model file, the result is 0 when the default file was found (even if it was not read);
  // otherwise it is the model search's result.
  if (found_product != 0) return found_default == 0 ? 0 : found_product;
  spdlog::info("Read product LED config: {}", product_path);
  return led::read_led_config_file(config, product_path, false);
}

void VornaLedManager::ClearConfig() {
  config_set_ = false;
  spdlog::info("LED config cleared");
}

bool VornaLedManager::IsConfigSet() const { return config_set_; }

// Takes mutex_, so it must not be called while the lock is held; locked code uses is_dell_locked
// instead.
bool VornaLedManager::is_dell() const {
  std::lock_guard lock(mutex_);
  return is_dell_locked();
}

void VornaLedManager::SetPdStateLed(const PdLedInfo& info) {
  SetPdLed(info, pattern_for_state(info));
}

void VornaLedManager::LocatePdLed(const PdLedInfo& info) { SetPdLed(info, vornapi::LP_LOCATE); }

void VornaLedManager::SetPdLed(const PdLedInfo& info, vornapi::LedPattern pattern) {
  // The Dell vendor wins over any slot information; a drive with no known slot falls back to its
  // device path.
  if (is_dell()) {
    SetDellDriveLed(info.dev_bdf, pattern);
  } else if (is_no_slot(info.slot_bdf)) {
    SetDevPathLed(info.dev_path, pattern);
  } else {
    SetSlotLed(info.slot_bdf, pattern);
  }
}

void VornaLedManager::RemovePdLed(const PdLedInfo& info) {
  if (is_dell()) {
    // The normal pattern is written before the entry is erased, because the write goes through the
    // remembered table.
    SetDellDriveLed(info.dev_bdf, vornapi::LP_NORMAL);
    // Locked only here, because SetDellDriveLed has already taken and released mutex_ itself.
    std::lock_guard lock(mutex_);
    dell_patterns_.erase(info.dev_bdf);
  } else if (is_no_slot(info.slot_bdf)) {
    SetDevPathLed(info.dev_path, vornapi::LP_NORMAL);
    RemoveDevPathLed(info.dev_path);
  } else {
    SetSlotLed(info.slot_bdf, vornapi::LP_NORMAL);
    // The slot is taken back from the lighter thread before its remembered pattern is forgotten.
    UnsetSpecialPattern(info.slot_bdf);
    std::lock_guard lock(mutex_);
    slot_patterns_.erase(info.slot_bdf);
  }
}

void VornaLedManager::SetSlotLed(std::uint64_t slot_bdf, vornapi::LedPattern pattern) {
  if (is_no_slot(slot_bdf)) return;
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(slot_bdf);
  if (it == slots_.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", format_bdf(slot_bdf),
                 led_pattern_str(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}",
                 format_bdf(slot_bdf), led_pattern_str(pattern));
    return;
  }
  // With a reset pattern configured, the slot shows it first, and RefreshLeds then applies the new
  // pattern, so each change passes through the reset pattern.
  if (reset_pattern_ != vornapi::LP_NONE) SetSlotPattern(slot_bdf, reset_pattern_);
  // Remembered per slot, so later refreshes and other slots' updates write this pattern again.
  slot_patterns_[slot_bdf] = pattern;
  RefreshLeds(0);
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot_id_text(it->second.slot_id),
               format_bdf(slot_bdf), led_pattern_str(pattern));
}

void VornaLedManager::SetDevPathLed(const std::string& dev_path, vornapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  devpath_patterns_[dev_path] = pattern;
  RefreshLeds(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", dev_path, led_pattern_str(pattern));
}

void VornaLedManager::SetDellDriveLed(std::uint64_t dev_bdf, vornapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  dell_patterns_[dev_bdf] = pattern;
  RefreshLeds(dev_bdf);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", format_bdf(dev_bdf), led_pattern_str(pattern));
}

void VornaLedManager::RemoveDevPathLed(const std::string& dev_path) {
  std::lock_guard lock(mutex_);
  devpath_patterns_.erase(dev_path);
}

void VornaLedManager::RefreshLeds(std::uint64_t key) {
  const bool every_drive = is_no_slot(key);
  // When key is a no-slot value, every Dell drive is rewritten; otherwise only the matching one
  // is.
  for (const auto& [address, pattern] : dell_patterns_) {
    if (!every_drive && address != key) continue;
    const PciAddress bdf = unpack_pci_address(address);
    // A failure is logged by the IPMI layer; on a machine without the IPMI
    // driver only at debug level, since every change there would fail alike.
    led::dell_set_drive_state(bdf.bus, bdf.device, bdf.function,
                              led::dell_drive_state_word(pattern));
  }
  // Every remembered slot pattern is written again, not only the one that changed.
  for (const auto& [address, pattern] : slot_patterns_) SetSlotPattern(address, pattern);
}

void VornaLedManager::AddSlot(std::uint64_t slot_bdf, std::int32_t slot_id) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry on first use, so AddSlot both registers a new slot and refreshes
  // an existing one.
  LedSlot& slot = slots_[slot_bdf];
  slot.supported = ProbeLedSupport(slot_bdf, slot);
  // A negative id keeps the existing number, so adding a slot again without a number does not
  // erase it.
  if (slot_id >= 0) slot.slot_id = slot_id;
  // Indicator registers are looked up only for slots without the npem flag.
  if (!slot.npem) FindIndicatorRegs(slot_bdf, slot);
}

int VornaLedManager::GetSlotId(std::uint64_t slot_bdf, std::int32_t& slot_id) const {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(slot_bdf);
  if (it == slots_.end()) {
    // -1 matches the marker that slot_id_text prints as "N/A".
    slot_id = -1;
    return -os::kENOENT;
  }
  slot_id = it->second.slot_id;
  return 0;
}

void VornaLedManager::SetAllLeds(vornapi::LedPattern pattern) {
  std::lock_guard lock(mutex_);
  // The map iterates in ascending address order; remembered slot patterns are not changed, so the
  // next refresh restores them.
  for (const auto& [address, slot] : slots_) SetSlotPattern(address, pattern);
}

}  // namespace vorna
