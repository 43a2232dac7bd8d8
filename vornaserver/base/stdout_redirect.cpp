#include "vornaserver/base/stdout_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/logging.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {

std::string stdout_banner(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[256];
  const size_t n = std::strftime(buffer, sizeof buffer, "========[%Y-%m-%d.%X]========\n", &local);
  return std::string(buffer, n);
}

StdoutRedirect::StdoutRedirect() {
  const auto path = os::to_host_path(get_stdout_log_path());
  // Read and write, created when missing, kept otherwise; every write lands at the end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const auto banner =
        stdout_banner(std::chrono::system_clock::to_time_t(os::clock().now()));
    [[maybe_unused]] auto written = ::write(fd, banner.data(), banner.size());
    stream_ = ::fdopen(fd, "a");
    if (stream_ == nullptr) ::close(fd);
  }
  // Also when the open failed: standard output is then an invalid handle.
  set_std_output_stream(stream_);
}

StdoutRedirect::~StdoutRedirect() {
  if (stream_ != nullptr) std::fclose(stream_);
  set_std_output_stream(nullptr);
}

}  // namespace vorna
