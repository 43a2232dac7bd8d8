// Facts about the machine the server runs on: the system attributes the LED
// configuration is chosen by.
#pragma once

#include <string>

namespace vorna {

// Fills `value` with a system attribute: "sys_vendor", "product_name",
// "product_version", "bios_version", or any other property of the
// computer-system class by its name. 0, or -1 after a logged failure.
int get_sysinfo(std::string& value, const std::string& key);

}  // namespace vorna
