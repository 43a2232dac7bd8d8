// A stand-in for a server on a root: a scratch root folder, and the root's
// lock held as a server holds it, with the given content.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "vornaserver/api/client/server_lock.h"

namespace vorna::client {

class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorna-root-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// This process's PID as a lock file's first line: a stand-in is held by
// this process, as a server's lock is by the server.
inline std::string own_pid_line() { return std::to_string(getpid()) + "\n"; }

// The PID of a process that has ended: an earlier server's.
inline pid_t ended_pid() {
  pid_t child = 0;
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  if (posix_spawn(&child, path, nullptr, nullptr, argv, nullptr) != 0 ||
      waitpid(child, nullptr, 0) != child) {
    std::abort();
  }
  return child;
}

class HeldServerLock {
 public:
  HeldServerLock(const std::string& root, const std::string& content)
      : fd_(open(server_lock_path(root).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) == 0 &&
        write(fd_, content.data(), content.size()) == static_cast<ssize_t>(content.size())) {
      return;
    }
    std::abort();  // no stand-in, no test
  }
  ~HeldServerLock() { release(); }
  HeldServerLock(const HeldServerLock&) = delete;
  HeldServerLock& operator=(const HeldServerLock&) = delete;

  // As the server's end would: the file stays, its lock goes.
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace vorna::client
