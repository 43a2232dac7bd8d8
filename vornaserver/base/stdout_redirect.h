#pragma once

#include <string>

#include "vornaserver/platform/os/clock.h"
#include "vornaserver/platform/os/types.h"

namespace vorna {

// Points the process's standard-output handle at the stdout log, after writing
// a time banner at its end. Built once, as a static object of the executable,
// before the process entry runs; tests never build it. The C runtime's own
// standard output stays where it was, so command-line texts ("-v") still
// reach the terminal while the logger's console sink, which writes to the
// standard-output handle, fills the log.
class StdoutRedirect {
 public:
  StdoutRedirect();
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  os::Handle handle_ = os::kInvalidHandle;
};

// "========[%Y-%m-%d.%X]========\n" for the given local time.
std::string stdout_banner(const os::SystemTime& when);

}  // namespace vorna
