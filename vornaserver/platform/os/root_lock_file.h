// The lock file of a root, "<root>/vornaserver.lock". The server that runs
// on the root holds flock(2) LOCK_EX on it for its whole run and writes into
// it, each on a line of its own, its PID in decimal and the address its API
// serves: "4242\n127.0.0.1:50056\n". A server of an older build wrote the PID
// line alone. The file is never deleted; a client tells a server that is up
// (perhaps not yet listening) by the lock, and where it will listen by the
// address.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorna::os {

inline constexpr char kRootLockName[] = "vornaserver.lock";

struct RootLockRecord {
  // None while the file holds no whole PID line (never written, or being written).
  std::optional<pid_t> pid;
  // None when the file holds no whole address line after the PID, as an
  // older server's does.
  std::optional<std::string> address;
};

// The file's text for a holder `pid` whose API serves `address`.
std::string root_lock_text(pid_t pid, std::string_view address);

// The record in a file's text. A line counts only with its newline, so a
// text caught while it is being written gives no part of its unfinished line.
RootLockRecord parse_root_lock_text(std::string_view text);

// The record the file open at `fd` holds, read from its start; nothing
// readable gives an empty record.
RootLockRecord read_root_lock_record(int fd);

}  // namespace vorna::os
