#include "vornaserver/led/vorna_led_manager.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

vornapi::LedPattern pattern_for_state(const PdLedInfo& info) {
  switch (info.state) {
    case vornapi::PDS_FAILED:
    case vornapi::PDS_UNCONFIGURED_BAD: return vornapi::LP_FAILURE;
    case vornapi::PDS_REBUILD: return vornapi::LP_REBUILD;
    case vornapi::PDS_MISSING: return vornapi::LP_MISSING;
    case vornapi::PDS_UNCONFIGURED_GOOD:
      return info.hotspare ? vornapi::LP_HOTSPARE : vornapi::LP_NORMAL;
    default: return vornapi::LP_NORMAL;
  }
}

std::shared_ptr<VornaLedManager> VornaLedManager::GetInstance(VornaHandlePtr handle) {
  static std::shared_ptr<VornaLedManager> instance;
  if (!instance) instance = std::make_shared<VornaLedManager>(std::move(handle));
  return instance;
}

VornaLedManager::VornaLedManager(VornaHandlePtr handle) : handle_(std::move(handle)) {}
VornaLedManager::~VornaLedManager() = default;

void VornaLedManager::SetConfig(const vornapi::LedConfig&) {}
void VornaLedManager::ClearConfig() { config_set_ = false; }
bool VornaLedManager::IsConfigSet() const { return config_set_; }
void VornaLedManager::SetPdStateLed(const PdLedInfo& info) { SetPdLed(info, pattern_for_state(info)); }
void VornaLedManager::LocatePdLed(const PdLedInfo& info) { SetPdLed(info, vornapi::LP_LOCATE); }
void VornaLedManager::SetPdLed(const PdLedInfo&, vornapi::LedPattern) {}
void VornaLedManager::RemovePdLed(const PdLedInfo&) {}
void VornaLedManager::AddSlot(std::uint64_t, std::int32_t) {}
int VornaLedManager::GetSlotId(std::uint64_t, std::int32_t& slot_id) const {
  slot_id = -1;
  return -os::kENOENT;
}
void VornaLedManager::SetAllLeds(vornapi::LedPattern) {}

}  // namespace vorna
