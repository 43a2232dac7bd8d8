// The one LED manager per process. Drives hand it their LedInfo record
// whenever their state changes or they go away; it picks the pattern and shows
// it on the drive's slot (PCIe slot indicators or NPEM through configuration
// space), through the baseboard controller on "Dell Inc." servers, or only
// remembers it by device path when the drive sits in no known slot.
//
// Hardware failures never reach callers: every operation returns normally and
// problems are logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/led/led_slot.h"
#include "vornaserver/led/led_tables.h"
#include "vornaserver/led/pd_led_info.h"
#include "vornaserver/led/special_patterns.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

// The pattern a drive shows for its state.
vornapi::LedPattern pattern_for_state(const PdLedInfo& info);

// The vendor whose servers show drive states through the baseboard controller.
inline constexpr const char* kDellVendor = "Dell Inc.";

class VornaLedManager {
 public:
  // The process-wide manager, created on the first call with `handle`; later
  // calls return it whatever handle they pass (drive code passes none).
  static std::shared_ptr<VornaLedManager> GetInstance(VornaHandlePtr handle);

  // An empty handle is logged; the manager is still built, and its slot
  // writes then fail (logged).
  explicit VornaLedManager(VornaHandlePtr handle);
  // Stops the lighter thread, then leaves every registered slot showing the
  // normal pattern.
  ~VornaLedManager();
  VornaLedManager(const VornaLedManager&) = delete;
  VornaLedManager& operator=(const VornaLedManager&) = delete;

  // Applies a LED configuration on top of what is there: slots are added or
  // renumbered, never removed; tables keep entries it does not replace.
  void SetConfig(const vornapi::LedConfig& config);
  // Forgets that a configuration is applied; slots, tables and LEDs stay.
  void ClearConfig();
  // Reads the vendor's default LED file and, on top of it, the model's file.
  // 0 when at least one was found (the model file's read result when it was
  // found), else the negative result of the search.
  int LoadConfig(vornapi::LedConfig& config);
  bool IsConfigSet() const;

  void SetPdStateLed(const PdLedInfo& info);
  void LocatePdLed(const PdLedInfo& info);
  void SetPdLed(const PdLedInfo& info, vornapi::LedPattern pattern);
  // Returns the drive's LED to normal and forgets the drive; its slot stays
  // registered.
  void RemovePdLed(const PdLedInfo& info);

  // Registers a slot (or renumbers it when `slot_id` >= 0), probes its LED
  // hardware and finds its indicator registers. Safe from parallel drive
  // initialisation tasks.
  void AddSlot(std::uint64_t slot_bdf, std::int32_t slot_id);
  // 0 with the slot's number (-1 when no configuration named it); -2 with -1
  // for a slot that is not registered.
  int GetSlotId(std::uint64_t slot_bdf, std::int32_t& slot_id) const;

  // Shows `pattern` on every registered slot, in ascending address order.
  void SetAllLeds(vornapi::LedPattern pattern);

 private:
  // The configuration's vendor picks the baseboard-controller path.
  bool is_dell() const;
  void SetSlotLed(std::uint64_t slot_bdf, vornapi::LedPattern pattern);
  void SetDevPathLed(const std::string& dev_path, vornapi::LedPattern pattern);
  void SetDellDriveLed(std::uint64_t dev_bdf, vornapi::LedPattern pattern);
  void RemoveDevPathLed(const std::string& dev_path);

  // The following run with `mutex_` held (slot_led_control.cpp holds the
  // slot side).
  bool is_dell_locked() const { return vendor_ == kDellVendor; }
  void RefreshLeds(std::uint64_t key);
  bool ProbeLedSupport(std::uint64_t slot_bdf, LedSlot& slot);
  void FindIndicatorRegs(std::uint64_t slot_bdf, LedSlot& slot);
  void SetSlotPattern(std::uint64_t slot_bdf, vornapi::LedPattern pattern);
  void ApplyIndicators(std::uint64_t slot_bdf, const LedSlot& slot, vornapi::LedState pwr,
                       vornapi::LedState attn);
  void SetNpemPattern(std::uint64_t slot_bdf, const LedSlot& slot, vornapi::LedPattern pattern);
  // Stores the tick tables of a configuration's special patterns and starts
  // the lighter thread once there are any (led_lighter.cpp). Runs with
  // `mutex_` held; takes `special_mutex_`.
  void StoreSpecialPatterns(const vornapi::LedConfig& config);
  void UpdatePciConfigBits(std::uint64_t address, std::uint32_t offset, std::uint32_t mask,
                           std::uint32_t value, std::uint32_t width);

  // Hand a slot to the lighter thread and take it back; both take
  // `special_mutex_` (callers of SetSpecialPattern hold `mutex_` first).
  void SetSpecialPattern(std::uint64_t slot_bdf, vornapi::LedPattern pattern, const LedSlot& slot);
  void UnsetSpecialPattern(std::uint64_t slot_bdf);
  // Whether the slot shows a special pattern other than `pattern`, and
  // whether `pattern` has a tick table.
  bool shows_other_special(std::uint64_t slot_bdf, vornapi::LedPattern pattern) const;
  bool has_special(vornapi::LedPattern pattern) const;
  // Every 125 ms writes the current tick of each handed-over slot.
  void led_lighter_thread();

  VornaHandlePtr handle_;
  std::atomic<bool> config_set_{false};

  // Guards everything below: the applied configuration, the slots, the
  // remembered patterns and every indicator write. Not recursive.
  mutable std::mutex mutex_;

  bool auto_import_ = false;
  std::string vendor_;
  std::string product_;
  std::string enabled_cmd_;
  bool init_all_led_ = false;
  std::uint32_t slot_id_offset_ = 0;
  bool use_conf_addr_ = false;
  bool use_conf_pattern_ = false;
  int slot_count_ = 0;
  vornapi::LedPattern reset_pattern_ = vornapi::LP_NONE;

  std::map<std::uint64_t, LedSlot> slots_;
  std::map<vornapi::LedState, std::uint32_t> pwr_values_;
  std::map<vornapi::LedState, std::uint32_t> attn_values_;
  std::map<vornapi::LedPattern, led::IndicatorPair> patterns_;

  std::map<std::uint64_t, vornapi::LedPattern> slot_patterns_;
  std::map<std::string, vornapi::LedPattern> devpath_patterns_;
  std::map<std::uint64_t, vornapi::LedPattern> dell_patterns_;

  // Taken after `mutex_` when both are held. Guards the slots the lighter
  // thread shows and the tables it reads; SetConfig changes those tables
  // (special_patterns_, pwr_values_, attn_values_) holding both mutexes.
  mutable std::mutex special_mutex_;
  std::map<vornapi::LedPattern, std::vector<led::LedTick>> special_patterns_;
  std::map<std::uint64_t, vornapi::LedPattern> active_specials_;
  // Copies of the slots taken when they were handed over.
  std::map<std::uint64_t, LedSlot> special_slots_;
  std::atomic<bool> running_{false};
  std::thread lighter_;
};

}  // namespace vorna
