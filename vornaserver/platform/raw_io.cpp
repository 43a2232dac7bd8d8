/*
 * Moves one block of bytes between a caller's buffer and a device path with a single open, an
 * optional seek and one read or write. Transfers shorter than kMinTransfer go through a
 * zero-filled buffer of that size. The caller's bytes are copied into it before a write and out of
 * it after a read.
 */
#include "vornaserver/platform/raw_io.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

using os::DWord;

int dev_rw_at(const std::string& path, void* buffer, std::uint64_t offset, std::uint64_t length,
              bool read) {
  // The transfer count is a DWord, so a length of 4 GiB or more would be truncated by the cast
  // below and is refused instead.
  if (length > std::numeric_limits<DWord>::max()) {
    spdlog::error("Cannot {} {} bytes at offset({}) in one transfer", read ? "read" : "write",
                  length, offset);
    return -os::kEINVAL;
  }
  const auto handle = open_device_path(path, nullptr, 0);
  if (!handle) return -os::kEACCES;

  // Offset 0 needs no seek because a newly opened handle already starts there.
  if (offset != 0) {
    std::int64_t position = -1;
    const bool moved = os::io().set_file_pointer(handle.get(), static_cast<std::int64_t>(offset),
                                                 &position, os::seek::kBegin);
    // The seek counts as done only when the call succeeds and the position it reports equals the
    // requested offset.
    if (!moved || position != static_cast<std::int64_t>(offset)) {
      spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                    moved ? position : -1);
      return -os::kEIO;
    }
  }

  auto n = static_cast<DWord>(length);
  void* data = buffer;
  std::unique_ptr<std::uint8_t[]> widened;
  if (n < kMinTransfer) {
    // The trailing () zero-fills the buffer, so a 512-byte write sends the caller's 512 bytes
    // followed by 3584 zero bytes.
    widened.reset(new (std::nothrow) std::uint8_t[kMinTransfer]());
    if (!widened) {
      spdlog::error("dev_rw_at: allocate buffer failed");
      return -os::kENOMEM;
    }
    if (!read) std::memcpy(widened.get(), buffer, n);
    data = widened.get();
    n = kMinTransfer;
  }

  DWord moved = 0;
  const bool ok = read ? os::io().read_file(handle.get(), data, n, &moved, nullptr)
                       : os::io().write_file(handle.get(), data, n, &moved, nullptr);
  if (!ok) {
    if (read) {
      spdlog::error("Failed to read offset({})-({})bytes => {}", offset, n, os::get_last_error());
    } else {
      spdlog::error("Failed to write offset({})-({})bytes => {}", offset, n, os::get_last_error());
    }
    return -os::kEIO;
  }
  // A widened transfer near the end of a disk moves fewer bytes than the
  // widened length; what counts is whether the caller's bytes all moved.
  if (moved < length) {
    spdlog::error("Failed to {} offset({})-({})bytes => only {} bytes moved",
                  read ? "read" : "write", offset, n, moved);
    return -os::kEIO;
  }
  // Only the first `length` bytes are copied back, so the widened read never overruns the caller's
  // buffer.
  if (read && widened) std::memcpy(buffer, widened.get(), static_cast<std::size_t>(length));
  return 0;
}

}  // namespace vorna
