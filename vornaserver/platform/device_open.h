// How the storage routines open a device path: read and write access,
// shared for reading and writing, the device must exist.
#pragma once

#include <string>

#include "vornaserver/platform/os/types.h"
#include "vornaserver/platform/unique_handle.h"

namespace vorna {

// Opens `path` with the given flags and attributes (FILE_ATTRIBUTE_NORMAL by
// default). On failure logs "Failed to CreateFile {}: {}" at error level with
// the path and the Windows error, and stores the error in `error` when given.
UniqueHandle open_device_path(const std::string& path, os::DWord* error = nullptr,
                              os::DWord flags = os::file_flag::kAttributeNormal);

// The same open without the log line, for searches that try every disk and
// pass over those that do not open (the Windows error stays the last error).
UniqueHandle try_open_device_path(const std::string& path,
                                  os::DWord flags = os::file_flag::kAttributeNormal);

}  // namespace vorna
