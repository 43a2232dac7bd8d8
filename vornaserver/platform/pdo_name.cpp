/*
 * Looks up a device by its interface path through a device-information set and copies the device's
 * PDO-name property into the record's fixed-size field for the driver.
 */
#include "vornaserver/platform/pdo_name.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/device_set.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {

int get_pdo_name(driver::BlockDeviceRecord& record) {
  DeviceSet set;
  os::DevInfoData device;
  // When the open fails, that call's own code is returned unchanged.
  if (const int rc = set.open_interface_device(record.path, &device); rc != 0) return rc;
  // The driver needs the name terminated within its field.
  if (!set.string_property(device, os::devpkey::kPdoName, driver::BlockDeviceRecord::PdoName::size,
                           record.pdo_name)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", os::get_last_error());
    // Cleared so the record never carries a name left over from a failed read.
    record.pdo_name.clear();
    return -os::kEINVAL;
  }
  return 0;
}

}  // namespace vorna
