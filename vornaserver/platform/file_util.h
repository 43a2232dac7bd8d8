// Whole-file routines for the server's own files (configuration, options,
// catalogue, reports) and zeroing a range of a file or device.
// Results are 0 or a negated Windows error (os::neg_win_error).
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// Reads the whole file in 4096-byte pieces; with `trim` trailing blanks,
// tabs, carriage returns and line feeds are removed. 0 or the negated
// Windows error (a missing file gives -2).
int read_file(const std::string& path, std::string& contents, bool trim);

// Replaces the file with `contents` in one step: the bytes go to "<path>.tmp",
// are flushed, and the temporary file is renamed over `path`, so a crash
// leaves either the old file or the new one, never a half-written file.
// 0 or the negated Windows error.
int write_file(const std::string& path, const std::string& contents);

// Writes `count` zero bytes at `offset` in pieces of at most 4096 bytes. A
// device path ("\\?\...", "\\.\...") is opened as it exists; a file is
// created or truncated first. 0 or the negated Windows error.
int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t count);

}  // namespace vorna
