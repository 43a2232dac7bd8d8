#include "vornaserver/api/client/server_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace vorna::client {
namespace {

// The PID at the start of the file, when its newline shows it is whole.
std::optional<pid_t> written_pid(int fd) {
  std::array<char, 32> text{};
  const ssize_t got = pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return std::nullopt;
  const std::string_view content(text.data(), static_cast<std::size_t>(got));
  const std::size_t end = content.find('\n');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  pid_t pid = 0;
  const auto [rest, error] = std::from_chars(content.data(), content.data() + end, pid);
  if (error != std::errc() || rest != content.data() + end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string server_lock_path(const std::string& root) { return root + "/vornaserver.lock"; }

std::optional<LockHolder> server_lock_holder(const std::string& root) {
  const int fd = open(server_lock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<LockHolder> holder;
  // A shared lock is refused only while a server holds its exclusive one;
  // one that is granted is given back at once.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    holder = LockHolder{.pid = written_pid(fd)};
  }
  close(fd);
  return holder;
}

}  // namespace vorna::client
