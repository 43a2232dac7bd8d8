/*
 * Both entry points build a fresh opal device for the handle and block and run Discovery0 first.
 * Any failure is logged and mapped to -EACCES. sed_check_locked only reports the lock state, while
 * sed_unlock returns early on an unlocked drive and otherwise unlocks the global range with the
 * key.
 */
#include "vornaserver/sed/sed_unlock.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sed/opal_device.h"

namespace vorna {

int sed_check_locked(const VornaHandlePtr& handle, std::uint32_t block_id, bool& locked) {
  opal::CVornaOpalDevice device(handle, block_id);
  const os::DWord error = device.Discovery0();
  if (error != os::err::kSuccess) {
    spdlog::error("Try SED Discovery0 failed({})", error);
    return -os::kEACCES;
  }
  locked = device.IsLocked();
  return 0;
}

int sed_unlock(const VornaHandlePtr& handle, std::uint32_t block_id, const std::string& key) {
  opal::CVornaOpalDevice device(handle, block_id);
  const os::DWord error = device.Discovery0();
  if (error != os::err::kSuccess) {
    spdlog::error("Try SED Discovery0 failed({})", error);
    return -os::kEACCES;
  }
  if (!device.IsLocked()) return 0;
  const os::DWord result = device.UnlockGlobalRange(key);
  // Both the call's own result and the device's last Opal status must report success, so a command
  // that returns success with a failing status is still refused.
  if (result != os::err::kSuccess || device.last_status() != opal::status::kSuccess) {
    spdlog::error("UnlockGlobalRange failed({}) ({})", result, device.last_status());
    return -os::kEACCES;
  }
  return 0;
}

}  // namespace vorna
