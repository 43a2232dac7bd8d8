// The physical-device-object name of a device path, which the driver needs to
// register a block device.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include "vornaserver/platform/driver_records.h"

namespace vorna {

// Reads the PDO name of the device whose interface path is in `record.path`
// into `record.pdo_name`. 0; -2 when the device cannot be opened; -22 when the
// name cannot be read (each logged).
int get_pdo_name(driver::BlockDeviceRecord& record);

}  // namespace vorna
