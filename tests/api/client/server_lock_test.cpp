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
};

TEST(ServerLock, HolderAndItsPid) {
  const LockCase cases[] = {
      {"no file", std::nullopt, false, std::nullopt},
      {"a lock left by a server that ended", "4242\n", false, std::nullopt},
      {"held, the PID written", "4242\n", true, 4242},
      {"held, nothing written yet", "", true, std::nullopt},
      {"held, the PID half written", "42", true, std::nullopt},
      {"held, no number", "x\n", true, std::nullopt},
  };
  for (const LockCase& c : cases) {
    ScratchRoot root;
    std::optional<HeldServerLock> held;
    if (c.content) {
      held.emplace(root.path(), *c.content);
      if (!c.held) held->release();
    }
    const std::optional<LockHolder> holder = server_lock_holder(root.path());
    ASSERT_EQ(holder.has_value(), c.held) << c.what;
    if (holder) EXPECT_EQ(holder->pid, c.pid) << c.what;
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
