// Whole-file reads and crash-safe whole-file replacement through the file seam.
#pragma once

#include <string>

namespace vorna {

// Reads the whole file at the Windows path `path` into `out`. With `trim`,
// trailing blanks, tabs and line breaks are removed. 0, or the negated
// Windows error (-2 when the file does not exist).
int read_whole_file(const std::string& path, std::string& out, bool trim);

// Replaces the file at `path` with `bytes` so that a crash at any moment
// leaves either the old or the new contents: the bytes go to "<path>.tmp" in
// the same folder, are flushed to disk, and that file is then moved over
// `path` with a write-through move. 0, or the negated Windows error of the
// failed step; the temporary file does not outlive a failure.
int replace_file(const std::string& path, const std::string& bytes);

}  // namespace vorna
