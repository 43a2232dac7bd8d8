// Waiting for the server behind a channel to take the connection. Nothing
// listening is told at once rather than after the whole timeout; a server
// that holds its root's lock but does not listen yet is still starting and
// is waited for.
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
  kEndedWithoutListening, // the starting server let go of its lock
  kTimedOut,
};

// The arguments of the client's channel: no proxy, and a refused connection
// tried again soon while a starting server is waited for.
grpc::ChannelArguments call_channel_arguments();

// Connects `channel` by `deadline`. `root` is the server's root, whose lock
// shows a starting server (none: a refusal ends the wait at once);
// `on_waiting` is told once when the wait is for such a server.
ServerWait wait_for_server(grpc::Channel& channel, std::chrono::system_clock::time_point deadline,
                           const std::optional<std::string>& root,
                           const std::function<void(const LockHolder&)>& on_waiting);

}  // namespace vorna::client
