// Waiting for a server: nothing listening is told at once, and so is a
// server starting on another address; a server still starting (its root's
// lock held) for the call's address, or one that has not said where, is
// waited for until it listens, ends or the time is up.
#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/client/held_server_lock.h"
#include "vornaserver/api/client/server_wait.h"

namespace vorna::client {
namespace {

using namespace std::chrono_literals;

// A loopback port nothing listened on a moment ago.
std::string refusing_address() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Any failure to get a port aborts the whole test binary, since the helper returns only a
    // string and has no way to report an error.
    std::abort();
  }
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Waited gathers what one wait_for_server call reported: its outcome, each PID handed to the
// callback, the holder returned alongside the outcome, and the elapsed time.
struct Waited {
  ServerWait outcome;
  std::vector<std::optional<pid_t>> told;  // one entry per waiting line
  // Holder carried in the result; the tests expect it set for kListensElsewhere.
  std::optional<LockHolder> elsewhere;
  std::chrono::steady_clock::duration took;
};

// A nullopt root means there is no root whose lock can be read. The deadline is a system_clock
// point, while took is measured on steady_clock so that a clock change cannot distort it.
Waited wait_on(const std::string& address, const std::optional<std::string>& root,
               std::chrono::seconds patience = 30s) {
  const auto channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), call_channel_arguments());
  Waited waited{};
  const auto start = std::chrono::steady_clock::now();
  ServerWaitResult result =
      wait_for_server(*channel, address, std::chrono::system_clock::now() + patience, root,
                      [&](const LockHolder& holder) { waited.told.push_back(holder.pid); });
  waited.took = std::chrono::steady_clock::now() - start;
  waited.outcome = result.outcome;
  waited.elsewhere = std::move(result.holder);
  return waited;
}

TEST(ServerWait, NothingListeningToldAtOnce) {
  ScratchRoot root;
  ScratchRoot ended;
  // Writing the lock with this process's PID and an address and then releasing it leaves the file
  // in place with no holder, as a server that ended would.
  HeldServerLock left_behind(ended.path(), own_pid_line() + "127.0.0.1:1\n");
  left_behind.release();
  // No root to look at, a root without a lock file, one whose server ended:
  // each ends before its 30 s are up.
  for (const std::optional<std::string>& where : {std::optional<std::string>(), std::optional(root.path()),
                                                  std::optional(ended.path())}) {
    const Waited waited = wait_on(refusing_address(), where);
    EXPECT_EQ(waited.outcome, ServerWait::kNothingListens) << where.value_or("no root");
    EXPECT_TRUE(waited.told.empty());
  }
}

TEST(ServerWait, StartingServerElsewhereToldAtOnce) {
  ScratchRoot root;
  const std::string served = refusing_address();
  // The lock stays held for the whole test and names a different refusing port than the one the
  // call dials, so the wait should return kListensElsewhere with this holder; the 5 s bound shows
  // it did not wait out its 30 s.
  HeldServerLock lock(root.path(), own_pid_line() + served + "\n");
  const Waited waited = wait_on(refusing_address(), root.path());
  EXPECT_EQ(waited.outcome, ServerWait::kListensElsewhere);
  EXPECT_TRUE(waited.told.empty());
  ASSERT_TRUE(waited.elsewhere);
  EXPECT_EQ(waited.elsewhere->pid, getpid());
  EXPECT_EQ(waited.elsewhere->address, served);
  EXPECT_LT(waited.took, 5s);
}

TEST(ServerWait, StartingServerThatEndsWithoutListening) {
  ScratchRoot root;
  HeldServerLock lock(root.path(), own_pid_line());
  // The lock is released after 500 ms while the wait is still going; jthread joins on destruction,
  // so the release happens before the lock and root go away.
  std::jthread ending([&] {
    std::this_thread::sleep_for(500ms);
    lock.release();
  });
  const Waited waited = wait_on(refusing_address(), root.path());
  EXPECT_EQ(waited.outcome, ServerWait::kEndedWithoutListening);
  // Exactly one entry: the waiting line is told once, not on every look at the lock.
  EXPECT_EQ(waited.told, (std::vector<std::optional<pid_t>>{getpid()}));
}

TEST(ServerWait, StartingServerWaitedForUntilItListens) {
  const std::string address = refusing_address();
  const struct {
    const char* what;
    std::string content;
    std::optional<pid_t> told;
  } cases[] = {
      {"nothing written yet", "", std::nullopt},
      {"an older server, its PID alone", own_pid_line(), getpid()},
      {"the call's address", own_pid_line() + address + "\n", getpid()},
      {"the call's address by another name",
       own_pid_line() + "localhost" + address.substr(address.find(':')) + "\n", getpid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchRoot root;
    HeldServerLock lock(root.path(), c.content);
    grpc::CallbackGenericService no_rpcs;  // a server needs something to serve
    std::unique_ptr<grpc::Server> server;
    // The server starts 500 ms late, so the wait first finds the lock held and nothing listening;
    // this thread writes server, which is read only after join.
    std::jthread starting([&] {
      std::this_thread::sleep_for(500ms);
      grpc::ServerBuilder builder;
      builder.RegisterCallbackGenericService(&no_rpcs);
      builder.AddListeningPort(address, grpc::InsecureServerCredentials());
      server = builder.BuildAndStart();
    });
    const Waited waited = wait_on(address, root.path());
    starting.join();
    ASSERT_NE(server, nullptr) << "the port was taken meanwhile";
    EXPECT_EQ(waited.outcome, ServerWait::kConnected);
    EXPECT_EQ(waited.told, (std::vector<std::optional<pid_t>>{c.told}));
    // Shutting down here frees the port before the next case builds its own server on the same
    // address.
    server->Shutdown();
  }
}

TEST(ServerWait, StartingServerThatNeverListensOutwaited) {
  ScratchRoot root;
  HeldServerLock lock(root.path(), own_pid_line());
  // Patience is cut to 1 s and the lock is never released, so the wait can only end at the
  // deadline, after telling the waiting line once.
  const Waited waited = wait_on(refusing_address(), root.path(), 1s);
  EXPECT_EQ(waited.outcome, ServerWait::kTimedOut);
  EXPECT_EQ(waited.told.size(), 1u);
}

}  // namespace
}  // namespace vorna::client
