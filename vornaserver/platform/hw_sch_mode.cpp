/*
 * Makes sure the graphics drivers' HwSchMode registry DWORD holds kHwSchModeOn. It reads the
 * value, and if it differs or cannot be read, it creates or opens the key and writes the value.
 * reboot_needed becomes true only after a successful write.
 */
#include "vornaserver/platform/hw_sch_mode.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>

#include "vornaserver/platform/os/seams.h"

namespace vorna {

void ensure_hw_sch_mode(bool& reboot_needed) {
  // Reset first, so every early return reports that no reboot is needed.
  reboot_needed = false;
  auto& registry = os::registry();

  std::array<std::uint8_t, 4> bytes{};
  os::DWord size = bytes.size();
  auto rc = registry.get_value(os::kHkeyLocalMachine, kGraphicsDriversKey, kHwSchModeValue,
                               os::reg::kRestrictDword | os::reg::kSubkeyWow6464, nullptr,
                               bytes.data(), &size);
  os::DWord value = 0;
  // A failed read leaves value at 0, which leads to the write below.
  if (rc != 0) {
    spdlog::debug("Failed to read reg HwSchMode. rc={}", rc);
  } else {
    // The four bytes are assembled in little-endian order.
    value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<os::DWord>(bytes[3]) << 24;
  }
  if (value == kHwSchModeOn) return;

  os::RegistryKey key = 0;
  rc = registry.create_key(os::kHkeyLocalMachine, kGraphicsDriversKey, os::reg::kOptionNonVolatile,
                           os::reg::kSetValue, &key, nullptr);
  if (rc != 0) {
    spdlog::error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  // Stores the low byte of kHwSchModeOn followed by three zero bytes.
  const std::array<std::uint8_t, 4> on{kHwSchModeOn & 0xFF, 0, 0, 0};
  rc = registry.set_value(key, kHwSchModeValue, os::reg::kTypeDword, on.data(), on.size());
  // The key is closed before rc is checked, so it is closed on both paths.
  registry.close_key(key);
  if (rc != 0) {
    spdlog::error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  reboot_needed = true;
}

}  // namespace vorna
