#include "vornaserver/api/client/server_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "vornaserver/platform/os/root_lock_file.h"

namespace vorna::client {
namespace {

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The target with its scheme set aside and "localhost" read as 127.0.0.1.
std::string plain_address(std::string_view target) {
  for (const std::string_view scheme : {"dns:///", "dns:", "ipv4:"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      break;
    }
  }
  constexpr std::string_view kLocalhost = "localhost:";
  if (target.starts_with(kLocalhost)) {
    return "127.0.0.1:" + std::string(target.substr(kLocalhost.size()));
  }
  return std::string(target);
}

}  // namespace

std::string server_lock_path(const std::string& root) { return root + "/" + os::kRootLockName; }

std::optional<LockHolder> server_lock_holder(const std::string& root) {
  const int fd = open(server_lock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<LockHolder> holder;
  // A shared lock is refused only while a server holds its exclusive one;
  // one that is granted is given back at once.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    holder.emplace();
    os::RootLockRecord record = os::read_root_lock_record(fd);
    if (record.pid && process_exists(*record.pid)) {
      holder->pid = record.pid;
      holder->address = std::move(record.address);
    }
  }
  close(fd);
  return holder;
}

bool reaches_address(std::string_view target, std::string_view served) {
  return plain_address(target) == plain_address(served);
}

}  // namespace vorna::client
