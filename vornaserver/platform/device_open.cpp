/*
 * Opens device paths with read and write access, shared for reading and writing, and requires the
 * device to exist. The logging variant is built on the silent one and reports the last Windows
 * error.
 */
#include "vornaserver/platform/device_open.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/errors.h"

namespace vorna {

UniqueHandle try_open_device_path(const std::string& path, os::DWord flags) {
  return UniqueHandle(os::io().create_file(path, os::access::kGenericRead | os::access::kGenericWrite,
                                           os::share::kRead | os::share::kWrite,
                                           os::disposition::kOpenExisting, flags));
}

UniqueHandle open_device_path(const std::string& path, os::DWord* error, os::DWord flags) {
  UniqueHandle handle = try_open_device_path(path, flags);
  if (!handle) {
    // The error is read right after the failed open, before logging can change it.
    const os::DWord e = os::get_last_error();
    spdlog::error("Failed to CreateFile {}: {}", path, e);
    if (error != nullptr) *error = e;
  }
  return handle;
}

}  // namespace vorna
