// Waiting for the server behind a channel to take the connection. Nothing
// listening is told at once rather than after the whole timeout; a server
// that holds its root's lock but does not listen yet is still starting and
// is waited for, unless it has written that it will listen elsewhere.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "vornaserver/api/client/server_lock.h"

namespace vorna::client {

enum class ServerWait {
  kConnected,
  kNothingListens,        // refused, and no server holds the root's lock
  kListensElsewhere,      // refused, and the root's server listens on another address
  kEndedWithoutListening, // the starting server let go of its lock
  kTimedOut,
};

// The arguments of the client's channel: no proxy, and a refused connection
// tried again soon while a starting server is waited for.
grpc::ChannelArguments call_channel_arguments();

struct ServerWaitResult {
  ServerWait outcome = ServerWait::kTimedOut;
  // The root's server, when it listens elsewhere.
  std::optional<LockHolder> holder;
};

// Connects `channel`, made for `address`, by `deadline`. `root` is the
// server's root, whose lock shows a starting server (none: a refusal ends
// the wait at once); `on_waiting` is told once when the wait is for such a
// server.
ServerWaitResult wait_for_server(grpc::Channel& channel, const std::string& address,
                                 std::chrono::system_clock::time_point deadline,
                                 const std::optional<std::string>& root,
                                 const std::function<void(const LockHolder&)>& on_waiting);

}  // namespace vorna::client
