// Facts about the machine the server runs on that the LED configuration is
// chosen by: the system attributes, the processor's SKU class and its brand.
// Results are 0 or os::kFailed (platform/os/error_codes.h).
#pragma once

#include <string>

#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

// Fills `value` with a system attribute: "sys_vendor", "product_name",
// "product_version", "bios_version", or any other property of the
// computer-system class by its name. 0, or -1 after a logged failure.
int get_sysinfo(std::string& value, const std::string& key);

// The processor's SKU class from its uncore function's configuration space
// (0000:ff:1e.3, byte 0x94): "xcc", "mcc", or "none" for anything else,
// including an absent function or a failed read. Always 0.
int get_cpu_sku(const VornaHandlePtr& handle, std::string& sku);

// The processor's brand text (CPUID leaves 0x80000002 to 0x80000004, up to
// the first NUL byte); empty where the processor has none.
std::string get_cpu_brand();

}  // namespace vorna
