/*
 * Reads a whole file, replaces a file by writing a temporary sibling and renaming it over the
 * target, and writes zeros over a range of a file or device. Every failure path turns the last
 * Windows error into a negative result through negated, and UniqueHandle closes the handle on
 * every early return.
 */
#include "vornaserver/platform/file_util.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/unique_handle.h"

namespace vorna {

using os::DWord;

namespace {

constexpr DWord kPiece = 4096;

// A failure whose last error reads 0 is reported as a general failure, so it cannot look like
// success.
int negated(DWord error) { return os::neg_win_error(error == 0 ? os::err::kGenFailure : error); }

// The size test comes before indexing; only the "\\?\" and "\\.\" prefixes count as devices.
bool names_device(const std::string& path) {
  return path.size() >= 4 && path[0] == '\\' && path[1] == '\\' &&
         (path[2] == '?' || path[2] == '.') && path[3] == '\\';
}

// Opens for writing without sharing, the way the configuration writers do.
UniqueHandle open_for_writing(const std::string& path, DWord disposition) {
  return UniqueHandle(os::io().create_file(path, os::access::kGenericWrite, 0, disposition,
                                           os::file_flag::kAttributeNormal));
}

}  // namespace

int read_file(const std::string& path, std::string& contents, bool trim) {
  // Other readers may keep the file open, but writers are refused while it is read.
  UniqueHandle handle(os::io().create_file(path, os::access::kGenericRead, os::share::kRead,
                                           os::disposition::kOpenExisting,
                                           os::file_flag::kAttributeNormal));
  if (!handle) {
    const DWord error = os::get_last_error();
    spdlog::debug("Failed to open file {}: {}", path, error);
    return negated(error);
  }
  // Cleared only after the open succeeds, so a failed open leaves `contents` untouched, while a
  // read error midway leaves a partial copy.
  contents.clear();
  char piece[kPiece];
  for (;;) {
    DWord n = 0;
    if (!os::io().read_file(handle.get(), piece, kPiece, &n, nullptr)) {
      const DWord error = os::get_last_error();
      spdlog::debug("Failed to read file {}: {}", path, error);
      return negated(error);
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    contents.append(piece, n);
  }
  if (trim) {
    // "abc \n" gives last = 2, so the erase from 3 leaves "abc"; an all-blank file gives npos, and
    // the erase from 0 empties it.
    const auto last = contents.find_last_not_of(" \t\r\n");
    contents.erase(last == std::string::npos ? 0 : last + 1);
  }
  return 0;
}

int write_file(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  // kCreateAlways truncates any leftover temporary file from an earlier attempt.
  auto handle = open_for_writing(temporary, os::disposition::kCreateAlways);
  if (!handle) {
    const DWord error = os::get_last_error();
    std::fputs("Failed to CreateFile\n", stdout);
    return negated(error);
  }
  // Anything short of a complete, flushed file leaves the old one in place.
  auto abandon = [&](DWord error) {
    // The handle is closed before the delete, because the file was opened without sharing.
    handle.reset();
    os::io().delete_file(temporary);
    return negated(error);
  };
  // A single write takes a DWORD length, so larger contents are refused before the cast.
  if (contents.size() > std::numeric_limits<DWord>::max()) {
    spdlog::error("Failed to write file {}: {}", path, os::err::kInvalidParameter);
    return abandon(os::err::kInvalidParameter);
  }
  DWord written = 0;
  if (!os::io().write_file(handle.get(), contents.data(), static_cast<DWord>(contents.size()),
                           &written, nullptr) ||
      written != contents.size()) {
    // A short write that sets no last error is reported as a full disk.
    const DWord error = written != contents.size() && os::get_last_error() == 0
                            ? os::err::kDiskFull
                            : os::get_last_error();
    spdlog::error("Failed to write file {}: {}", path, error);
    return abandon(error);
  }
  if (!os::io().flush_file_buffers(handle.get())) {
    const DWord error = os::get_last_error();
    spdlog::error("Failed to flush file {}: {}", path, error);
    return abandon(error);
  }
  // The handle must be closed before the rename, for the same sharing reason.
  handle.reset();
  if (!os::io().move_file_ex(temporary, path,
                             os::move_flag::kReplaceExisting | os::move_flag::kWriteThrough)) {
    const DWord error = os::get_last_error();
    spdlog::error("Failed to replace file {}: {}", path, error);
    // The rename failed, so the original file is unchanged and only the temporary copy is removed.
    os::io().delete_file(temporary);
    return negated(error);
  }
  return 0;
}

int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t count) {
  // A device is written where it stands; creating or truncating it could
  // destroy a file-backed device.
  auto handle = open_for_writing(path, names_device(path) ? os::disposition::kOpenExisting
                                                          : os::disposition::kCreateAlways);
  if (!handle) {
    const DWord error = os::get_last_error();
    std::fputs("Failed to CreateFile\n", stdout);
    return negated(error);
  }
  std::int64_t position = -1;
  // Offsets beyond the signed 64-bit range are rejected before the cast; the last error may then
  // be 0, which is why kInvalidParameter replaces it below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !os::io().set_file_pointer(handle.get(), static_cast<std::int64_t>(offset), &position,
                                 os::seek::kBegin)) {
    const DWord error = os::get_last_error();
    spdlog::error("Failed to seek file to {}", offset);
    return negated(error == 0 ? os::err::kInvalidParameter : error);
  }
  const char zeros[kPiece] = {};
  while (count > 0) {
    // A count of 10000 is written as pieces of 4096, 4096 and 1808 bytes.
    const auto n = static_cast<DWord>(std::min<std::uint64_t>(count, kPiece));
    DWord written = 0;
    if (!os::io().write_file(handle.get(), zeros, n, &written, nullptr) || written != n) {
      const DWord error = written != n && os::get_last_error() == 0 ? os::err::kDiskFull
                                                                    : os::get_last_error();
      spdlog::error("Failed to write file {}: {}", path, error);
      return negated(error);
    }
    count -= n;
  }
  os::io().flush_file_buffers(handle.get());
  return 0;
}

}  // namespace vorna
