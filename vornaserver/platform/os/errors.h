// Windows error numbers the server and the simulated machine use, and the
// calling thread's last error (GetLastError/SetLastError).
#pragma once

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

namespace err {
// Zero means no error and is the value every thread's last error starts at.
inline constexpr DWord kSuccess = 0;
// The default HandleIo bodies for move, delete and NUMA lookup fail with this.
inline constexpr DWord kInvalidFunction = 1;
inline constexpr DWord kFileNotFound = 2;
inline constexpr DWord kPathNotFound = 3;
inline constexpr DWord kAccessDenied = 5;
inline constexpr DWord kInvalidHandle = 6;
inline constexpr DWord kNotEnoughMemory = 8;
inline constexpr DWord kGenFailure = 31;
inline constexpr DWord kSharingViolation = 32;
inline constexpr DWord kHandleEof = 38;
inline constexpr DWord kNotSupported = 50;
inline constexpr DWord kFileExists = 80;
inline constexpr DWord kInvalidParameter = 87;
inline constexpr DWord kBrokenPipe = 109;
inline constexpr DWord kInsufficientBuffer = 122;
inline constexpr DWord kAlreadyExists = 183;
// Registry::get_value answers this when the buffer is too small, and fills in the size needed.
inline constexpr DWord kMoreData = 234;
inline constexpr DWord kNoMoreItems = 259;
inline constexpr DWord kIoIncomplete = 996;
// read_file, write_file and device_io_control on an overlapped handle return false with this when
// the transfer finishes later, so it is not a real failure.
inline constexpr DWord kIoPending = 997;
inline constexpr DWord kNotFound = 1168;
inline constexpr DWord kFailedServiceControllerConnect = 1063;
inline constexpr DWord kServiceAlreadyRunning = 1056;
inline constexpr DWord kServiceDoesNotExist = 1060;
inline constexpr DWord kServiceExists = 1073;
inline constexpr DWord kDeviceNotConnected = 1167;
inline constexpr DWord kInvalidData = 13;
inline constexpr DWord kSectorNotFound = 27;
inline constexpr DWord kDiskFull = 112;
inline constexpr DWord kInvalidName = 123;
inline constexpr DWord kNegativeSeek = 131;
inline constexpr DWord kIoDevice = 1117;
inline constexpr DWord kNoMoreFiles = 18;
inline constexpr DWord kWriteProtect = 19;
inline constexpr DWord kNotLocked = 158;
inline constexpr DWord kFilenameExceedsRange = 206;
inline constexpr DWord kInternalError = 1359;
inline constexpr DWord kLogonTypeNotGranted = 1380;
}  // namespace err

// Reads a thread_local value, so it never shows another thread's error; a thread that never set
// one reads kSuccess.
DWord get_last_error();
// Stores the value as given, with no range check.
void set_last_error(DWord error);

}  // namespace vorna::os
