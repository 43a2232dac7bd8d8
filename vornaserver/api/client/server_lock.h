// The lock a running server holds on its root: "<root>/vornaserver.lock",
// locked with flock(2) LOCK_EX for the server's whole run (the system drops
// it when the process ends) and holding the server's PID in decimal and a
// newline. A client finds by it that a server on the root is up, though
// perhaps not yet listening.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorna::client {

struct LockHolder {
  // The PID the server wrote; none while it has not written it yet.
  std::optional<pid_t> pid;
};

// "<root>/vornaserver.lock".
std::string server_lock_path(const std::string& root);

// The process holding the lock of `root`; nothing when the file is missing,
// cannot be read, or no process holds its lock.
std::optional<LockHolder> server_lock_holder(const std::string& root);

}  // namespace vorna::client
