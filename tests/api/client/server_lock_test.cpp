// The root's lock as a client reads it: who holds it, with the PID it wrote,
// and that looking leaves no lock behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/api/client/held_server_lock.h"
#include "vornaserver/api/client/server_lock.h"

namespace vorna::client {
namespace {

struct LockCase {
  const char* what;
  std::optional<std::string> content;  // none: no file
  bool held;
  std::optional<pid_t> pid;
  std::optional<std::string> address;
};

TEST(ServerLock, HolderWithItsPidAndAddress) {
  const pid_t self = getpid();
  const std::string pid_line = own_pid_line();
  const std::string ended = std::to_string(ended_pid());
  const LockCase cases[] = {
      {"no file", std::nullopt, false, std::nullopt, std::nullopt},
      {"a lock left by a server that ended", pid_line + "127.0.0.1:1\n", false, std::nullopt,
       std::nullopt},
      {"held, PID and address written", pid_line + "127.0.0.1:6000\n", true, self, "127.0.0.1:6000"},
      {"held by an older server, its PID alone", pid_line, true, self, std::nullopt},
      {"held, the address half written", pid_line + "127.0.0", true, self, std::nullopt},
      {"held, nothing written yet", "", true, std::nullopt, std::nullopt},
      {"held, the PID half written", "42", true, std::nullopt, std::nullopt},
      {"held, no number", "x\n", true, std::nullopt, std::nullopt},
      // The holder has just taken the lock and not yet written over the
      // record of the server before it.
      {"held, still the record of a server that ended", ended + "\n127.0.0.1:6000\n", true,
       std::nullopt, std::nullopt},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchRoot root;
    std::optional<HeldServerLock> held;
    if (c.content) {
      held.emplace(root.path(), *c.content);
      if (!c.held) held->release();
    }
    const std::optional<LockHolder> holder = server_lock_holder(root.path());
    ASSERT_EQ(holder.has_value(), c.held);
    if (!holder) continue;
    EXPECT_EQ(holder->pid, c.pid);
    EXPECT_EQ(holder->address, c.address);
  }
}

TEST(ServerLock, ACallReachesTheAddressAServerWrote) {
  const struct {
    const char* target;
    bool reaches;
  } cases[] = {
      {"127.0.0.1:50056", true},
      {"localhost:50056", true},
      {"ipv4:127.0.0.1:50056", true},
      {"dns:///localhost:50056", true},
      {"dns:localhost:50056", true},
      {"127.0.0.1:50057", false},
      {"localhost:50057", false},
      {"127.0.0.2:50056", false},
      {"[::1]:50056", false},  // the server listens on IPv4's loopback only
      {"127.0.0.1:500560", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches_address(c.target, "127.0.0.1:50056"), c.reaches) << c.target;
  }
}

TEST(ServerLock, LookingLeavesTheLockFree) {
  ScratchRoot root;
  HeldServerLock ended(root.path(), "7\n");
  ended.release();
  ASSERT_FALSE(server_lock_holder(root.path()));
  // A server starting now still gets its lock at once.
  const int fd = open(server_lock_path(root.path()).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

}  // namespace
}  // namespace vorna::client
