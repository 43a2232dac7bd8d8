#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace vorna {

// Points the process's standard-output handle (`std_output_stream`) at the
// stdout log, after writing a time banner into it. Built once, as a static
// object of the executable, before the process entry runs; tests never build it.
// The C runtime's own standard output stays where it was, so command-line texts
// ("-v") still reach the terminal while the logger's console sink fills the log.
class StdoutRedirect {
 public:
  StdoutRedirect();
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  std::FILE* stream_ = nullptr;
};

// "========[%Y-%m-%d.%X]========\n" for the given local time.
std::string stdout_banner(std::time_t when);

}  // namespace vorna
