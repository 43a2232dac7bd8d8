// Waiting for a server: nothing listening is told at once, a server still
// starting (its root's lock held) is waited for until it listens, ends or
// the time is up.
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
    std::abort();
  }
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

struct Waited {
  ServerWait outcome;
  std::vector<std::optional<pid_t>> told;  // one entry per waiting line
};

Waited wait_on(const std::string& address, const std::optional<std::string>& root,
               std::chrono::seconds patience = 30s) {
  const auto channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), call_channel_arguments());
  Waited waited{};
  waited.outcome = wait_for_server(*channel, std::chrono::system_clock::now() + patience, root,
                                   [&](const LockHolder& holder) { waited.told.push_back(holder.pid); });
  return waited;
}

TEST(ServerWait, NothingListeningToldAtOnce) {
  ScratchRoot root;
  ScratchRoot ended;
  HeldServerLock left_behind(ended.path(), "99\n");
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

TEST(ServerWait, StartingServerThatEndsWithoutListening) {
  ScratchRoot root;
  HeldServerLock lock(root.path(), "4242\n");
  std::jthread ending([&] {
    std::this_thread::sleep_for(500ms);
    lock.release();
  });
  const Waited waited = wait_on(refusing_address(), root.path());
  EXPECT_EQ(waited.outcome, ServerWait::kEndedWithoutListening);
  EXPECT_EQ(waited.told, (std::vector<std::optional<pid_t>>{4242}));
}

TEST(ServerWait, StartingServerWaitedForUntilItListens) {
  ScratchRoot root;
  HeldServerLock lock(root.path(), "");  // its PID not written yet
  const std::string address = refusing_address();
  grpc::CallbackGenericService no_rpcs;  // a server needs something to serve
  std::unique_ptr<grpc::Server> server;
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
  EXPECT_EQ(waited.told, (std::vector<std::optional<pid_t>>{std::nullopt}));
  server->Shutdown();
}

TEST(ServerWait, StartingServerThatNeverListensOutwaited) {
  ScratchRoot root;
  HeldServerLock lock(root.path(), "4242\n");
  const Waited waited = wait_on(refusing_address(), root.path(), 1s);
  EXPECT_EQ(waited.outcome, ServerWait::kTimedOut);
  EXPECT_EQ(waited.told.size(), 1u);
}

}  // namespace
}  // namespace vorna::client
