/*
 * Opens or creates the stdout log at its install path, appends a local-time banner to it and makes
 * the file the process's standard-output handle. The destructor undoes this, invalidating the
 * standard handle before it closes the file.
 */
#include "vornaserver/base/stdout_redirect.h"

#include <ctime>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

std::string stdout_banner(const os::SystemTime& when) {
  std::tm local{};
  // std::tm counts years from 1900 and months from 0; for example, a SystemTime month of 3 becomes
  // tm_mon 2.
  local.tm_year = when.year - 1900;
  local.tm_mon = when.month - 1;
  local.tm_mday = when.day;
  local.tm_wday = when.day_of_week;
  local.tm_hour = when.hour;
  local.tm_min = when.minute;
  local.tm_sec = when.second;
  char buffer[256];
  // strftime returns 0 when the text doesn't fit, which leaves the banner empty. %X is the
  // locale's time format.
  const size_t n = std::strftime(buffer, sizeof buffer, "========[%Y-%m-%d.%X]========\n", &local);
  return std::string(buffer, n);
}

StdoutRedirect::StdoutRedirect()
    : handle_(os::io().create_file(get_stdout_log_path(),
                                   os::access::kGenericRead | os::access::kGenericWrite,
                                   os::share::kRead, os::disposition::kOpenAlways, 0)) {
  if (os::is_valid_handle(handle_)) {
    // Earlier runs' output stays: the banner and everything after it go to the end.
    const auto banner = stdout_banner(os::clock().local_time());
    os::io().set_file_pointer(handle_, 0, nullptr, os::seek::kEnd);
    os::DWord written = 0;
    os::io().write_file(handle_, banner.data(), static_cast<os::DWord>(banner.size()), &written,
                        nullptr);
  }
  // Also when the open failed: standard output is then an invalid handle.
  os::io().set_std_handle(os::std_handle::kOutput, handle_);
}

StdoutRedirect::~StdoutRedirect() {
  // The standard handle is reset first, so nothing writes through it once the file is closed.
  os::io().set_std_handle(os::std_handle::kOutput, os::kInvalidHandle);
  if (os::is_valid_handle(handle_)) os::io().close_handle(handle_);
}

}  // namespace vorna
