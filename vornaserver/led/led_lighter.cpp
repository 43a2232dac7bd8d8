// Special patterns: their tick tables, the slots handed to the lighter thread
// and the thread itself.
#include <spdlog/spdlog.h>

#include <system_error>

#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

// Merges each configured table into special_patterns_ without clearing it. A pattern that is
// missing from this configuration, or whose table expands to nothing, keeps any table stored
// earlier.
void VornaLedManager::StoreSpecialPatterns(const vornapi::LedConfig& config) {
  std::lock_guard special(special_mutex_);
  for (const auto& [number, steps] : config.special_pattern()) {
    auto ticks = led::expand_special_pattern(steps);
    if (ticks.empty()) {
      // Nothing could be shown; a table without ticks would leave the
      // lighter thread nothing to cycle through.
      spdlog::warn("\"{}\" special pattern has no step of {}ms or more, ignored",
                   led_pattern_str(number), led::kLedTick.count());
      continue;
    }
    special_patterns_[static_cast<vornapi::LedPattern>(number)] = std::move(ticks);
  }
  for (const auto& [pattern, ticks] : special_patterns_) {
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      spdlog::debug("{}-{}: {}->{}", led_pattern_str(pattern), i, led_type_str(ticks[i].type),
                    led_state_str(ticks[i].state));
    }
  }
  // running_ is set before the thread exists, so the loop's first check already sees true. The
  // thread is started only once, however many configurations follow.
  if (!special_patterns_.empty() && !running_) {
    running_ = true;
    try {
      lighter_ = std::thread([this] { led_lighter_thread(); });
    } catch (const std::system_error& e) {
      // Special patterns then stay unlit; the next configuration tries again.
      running_ = false;
      spdlog::error("LED lighter thread not started: {}", e.what());
    }
  }
}

// Returns true only when the slot shows a different special. The same pattern gives false, so
// re-setting it keeps it running.
bool VornaLedManager::shows_other_special(std::uint64_t slot_bdf,
                                          vornapi::LedPattern pattern) const {
  std::lock_guard special(special_mutex_);
  const auto it = active_specials_.find(slot_bdf);
  return it != active_specials_.end() && it->second != pattern;
}

bool VornaLedManager::has_special(vornapi::LedPattern pattern) const {
  std::lock_guard special(special_mutex_);
  return special_patterns_.contains(pattern);
}

void VornaLedManager::SetSpecialPattern(std::uint64_t slot_bdf, vornapi::LedPattern pattern,
                                        const LedSlot& slot) {
  std::lock_guard special(special_mutex_);
  spdlog::debug("Set ({}) LED {} special pettern.", format_bdf(slot_bdf), led_pattern_str(pattern));
  // A later call for the same slot replaces both the pattern and the stored copy of the slot.
  active_specials_[slot_bdf] = pattern;
  special_slots_[slot_bdf] = slot;
}

void VornaLedManager::UnsetSpecialPattern(std::uint64_t slot_bdf) {
  std::lock_guard special(special_mutex_);
  const auto it = active_specials_.find(slot_bdf);
  spdlog::debug("Unset ({}) LED {} special pettern.", format_bdf(slot_bdf),
                led_pattern_str(it == active_specials_.end() ? vornapi::LP_NORMAL : it->second));
  if (it != active_specials_.end()) active_specials_.erase(it);
  special_slots_.erase(slot_bdf);
}

void VornaLedManager::led_lighter_thread() {
  spdlog::info("LED lighter thread: started");
  std::size_t tick = 0;
  // Every tick, each active slot gets its table's step under special_mutex_. The sleep comes after
  // the lock is released, so Set and Unset calls are not held up for a whole tick.
  while (running_) {
    {
      std::lock_guard special(special_mutex_);
      for (const auto& [address, pattern] : active_specials_) {
        const auto table = special_patterns_.find(pattern);
        const auto slot = special_slots_.find(address);
        if (table == special_patterns_.end() || table->second.empty() ||
            slot == special_slots_.end()) {
          continue;
        }
        // Tables of different lengths share one counter. With a 4-step table, tick 6 shows step 2.
        const led::LedTick& step = table->second[tick % table->second.size()];
        // An LT_PWR step lights the power indicator and turns attention off; any other type does
        // the reverse.
        if (step.type == vornapi::LT_PWR) {
          ApplyIndicators(address, slot->second, step.state, vornapi::LS_OFF);
        } else {
          ApplyIndicators(address, slot->second, vornapi::LS_OFF, step.state);
        }
      }
    }
    os::clock().sleep(led::kLedTick);
    tick = (tick + 1) % led::kTicksPerCycle;
  }
}

}  // namespace vorna
