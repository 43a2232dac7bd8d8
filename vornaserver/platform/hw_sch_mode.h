// Hardware-accelerated GPU scheduling, which the GPU engine needs switched on.
#pragma once

namespace vorna {

inline constexpr const char* kGraphicsDriversKey =
    "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
inline constexpr const char* kHwSchModeValue = "HwSchMode";
inline constexpr unsigned kHwSchModeOn = 2;

// Makes sure HwSchMode is 2. `reboot_needed` is true only when this call wrote
// the value: Windows applies it at the next start.
void ensure_hw_sch_mode(bool& reboot_needed);

}  // namespace vorna
