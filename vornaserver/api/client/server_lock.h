// The lock a running server holds on its root (platform/os/root_lock_file.h):
// a client finds by it that a server on the root is up, though perhaps not
// yet listening, and where it will listen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorna::client {

struct LockHolder {
  // The PID the server wrote; none while it has not written it yet.
  std::optional<pid_t> pid;
  // The address its API listens on; none until written, and from a server
  // whose build writes only its PID.
  std::optional<std::string> address;
};

// "<root>/vornaserver.lock".
std::string server_lock_path(const std::string& root);

// The process holding the lock of `root`; nothing when the file is missing,
// cannot be read, or no process holds its lock. A record naming a process
// that has ended is an earlier server's, which the holder has not yet
// written over: the holder is then told as one that has written nothing.
std::optional<LockHolder> server_lock_holder(const std::string& root);

// Whether a call to `target` (a channel target as the client takes it) goes
// to the address `served` a server wrote: the same port, and the same host
// once "localhost" is read as 127.0.0.1 and a "dns:" or "ipv4:" scheme is
// set aside.
bool reaches_address(std::string_view target, std::string_view served);

}  // namespace vorna::client
