// Registration for device notifications (RegisterDeviceNotificationW).
#pragma once

#include <cstdint>
#include <span>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

class DeviceNotify {
 public:
  virtual ~DeviceNotify() = default;
  // Events matching `filter` (a DEV_BROADCAST record, device_broadcast.h)
  // go to `recipient`: a service status handle (kNotifyServiceHandle) or a
  // window. The notification handle; null on failure, the last error set.
  virtual Handle register_device_notification(Handle recipient,
                                              std::span<const std::uint8_t> filter,
                                              DWord flags) = 0;
  virtual bool unregister_device_notification(Handle notification) = 0;
};

}  // namespace vorna::os
