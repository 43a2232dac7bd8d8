// Moving an NVMe device between the inbox NVMe driver and the product's
// driver, and handing back at start-up the devices the configuration does not own.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <string>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// Binds the device of `device_path` to the product's driver (`bind`) or to the
// inbox driver. 0 when it has the wanted driver afterwards (also when it had
// it already); -2 when the device cannot be found; -19 when the wanted driver
// is not among its compatible drivers; -22 when a later step fails.
int switch_driver(os::WStringView device_path, bool bind);

// The auxiliary commands run around every switch made through the wrappers,
// in this order; their outcomes do not matter.
inline constexpr const char* kCommandsBeforeSwitch[] = {
    "diskperf.exe -N >nul 2>&1",
    "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1",
};
inline constexpr const char* kCommandAfterSwitch = "diskperf.exe -Y >nul 2>&1";

// switch_driver wrapped in the auxiliary commands, under the binding lock.
int switch_driver_with_commands(const std::string& device_path, bool bind);

// Binds the NVMe device with `nqn` to the product's driver: 0 when it is
// bound (also when it was already), else the lookup's or the switch's
// negative error.
int bind_nvme(const std::string& nqn);
// Gives the device at `device_path` back to the inbox driver; `name` is for
// the log. 0 or a negative error.
int unbind_nvme(const std::string& name, const std::string& device_path);
// Gives the device with `nqn` back to the inbox driver: 0 or a negative error
// (-2 when the product's driver has no device with that NQN).
int unbind_nvme_by_nqn(const std::string& nqn);

// At start-up: gives every NVMe device on the product's driver whose NQN was
// read and is none of `keys` back to the inbox driver. A device whose identity
// cannot be read is left where it is: it may be a configured member that did
// not answer in time. 0, or the device listing's negative error.
int release_unused_drives(const std::vector<std::string>& keys);

}  // namespace vorna
