/*
 * Implements the whole-file read and the write-then-move replacement through the os::io() seam.
 * Each failure path logs, closes any open handle while keeping the thread's last error, and
 * returns that error negated. replace_file relies on write_and_flush having written, flushed and
 * closed the temporary before the move, so the moved file is already complete on disk.
 */
#include "vornaserver/config/file_io.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

constexpr os::DWord kChunk = 4096;

// Meant to be read right after the failed call: a last error of 5 comes back as -5.
int negated_last_error() { return -static_cast<int>(os::get_last_error()); }

// Closes `h` without letting the close disturb the error being reported.
void close_keeping_error(os::Handle h) {
  // close_handle may overwrite the thread's last error, so the error is saved first and restored,
  // keeping the caller's negated_last_error() accurate.
  const os::DWord error = os::get_last_error();
  os::io().close_handle(h);
  os::set_last_error(error);
}

// Writes, flushes and closes `path`; the handle never outlives the call.
int write_and_flush(const std::string& path, const std::string& bytes) {
  // kCreateAlways truncates an existing file, and a share mode of 0 keeps other openers out while
  // the file is written.
  const os::Handle h = os::io().create_file(path, os::access::kGenericWrite, 0,
                                            os::disposition::kCreateAlways,
                                            os::file_flag::kAttributeNormal);
  if (h == os::kInvalidHandle) {
    spdlog::error("Failed to create file {}: {}", path, os::get_last_error());
    return negated_last_error();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // Each write is capped at 2^30 bytes so the count fits the 32-bit DWord; a 3 GiB string goes
    // out as three 1 GiB pieces, and a short write resumes from `done`.
    const auto piece = static_cast<os::DWord>(std::min<size_t>(bytes.size() - done, 1u << 30));
    os::DWord written = 0;
    // A write that succeeds with 0 bytes would loop forever, so it counts as a failure; if the
    // system set no error, kGenFailure is set so the result is never 0.
    if (!os::io().write_file(h, bytes.data() + done, piece, &written, nullptr) || written == 0) {
      if (os::get_last_error() == os::err::kSuccess) os::set_last_error(os::err::kGenFailure);
      spdlog::error("Failed to write file {}: {}", path, os::get_last_error());
      close_keeping_error(h);
      return negated_last_error();
    }
    done += written;
  }
  // Flushing before the close puts the bytes on disk before replace_file moves this file over the
  // target.
  if (!os::io().flush_file_buffers(h)) {
    spdlog::error("Failed to flush file {}: {}", path, os::get_last_error());
    close_keeping_error(h);
    return negated_last_error();
  }
  os::io().close_handle(h);
  return 0;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& out, bool trim) {
  const os::Handle h = os::io().create_file(path, os::access::kGenericRead, os::share::kRead,
                                            os::disposition::kOpenExisting,
                                            os::file_flag::kAttributeNormal);
  if (h == os::kInvalidHandle) {
    spdlog::debug("Failed to open file {}: {}", path, os::get_last_error());
    return negated_last_error();
  }
  out.clear();
  // Reads in 4096-byte chunks until a read succeeds with 0 bytes, which marks the end of the file.
  char buffer[kChunk];
  for (;;) {
    os::DWord n = 0;
    if (!os::io().read_file(h, buffer, kChunk, &n, nullptr)) {
      spdlog::debug("Failed to read file {}: {}", path, os::get_last_error());
      close_keeping_error(h);
      return negated_last_error();
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  os::io().close_handle(h);
  if (trim) {
    // For "on \r\n" the last kept index is 1, so erase(2) leaves "on"; an all-blank file gives
    // npos and becomes empty.
    const auto end = out.find_last_not_of(" \t\r\n");
    out.erase(end == std::string::npos ? 0 : end + 1);
  }
  return 0;
}

int replace_file(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  int rc = write_and_flush(temporary, bytes);
  // The move runs only after the temporary was fully written; kWriteThrough makes the call return
  // only once the move is on disk.
  if (rc == 0 &&
      !os::io().move_file_ex(temporary, path,
                             os::move_flag::kReplaceExisting | os::move_flag::kWriteThrough)) {
    spdlog::error("Failed to move {} over {}: {}", temporary, path, os::get_last_error());
    rc = negated_last_error();
  }
  // On either failure the temporary is deleted, with the last error saved around the delete so it
  // still matches rc.
  if (rc != 0) {
    const os::DWord error = os::get_last_error();
    os::io().delete_file(temporary);
    os::set_last_error(error);
  }
  return rc;
}

}  // namespace vorna
