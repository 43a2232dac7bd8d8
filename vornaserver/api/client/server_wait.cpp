#include "vornaserver/api/client/server_wait.h"

#include <algorithm>

namespace vorna::client {
namespace {

// How often a starting server's lock is looked at between connection attempts.
constexpr std::chrono::milliseconds kLockLook{100};

}  // namespace

grpc::ChannelArguments call_channel_arguments() {
  grpc::ChannelArguments arguments;
  // The API listens on the loopback: never through a proxy.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  return arguments;
}

ServerWaitResult wait_for_server(grpc::Channel& channel, const std::string& address,
                                 std::chrono::system_clock::time_point deadline,
                                 const std::optional<std::string>& root,
                                 const std::function<void(const LockHolder&)>& on_waiting) {
  bool waiting = false;
  for (;;) {
    const grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return {ServerWait::kConnected};
    // A failed attempt (the connection refused) or, once waiting, every look.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || waiting) {
      std::optional<LockHolder> holder = root ? server_lock_holder(*root) : std::nullopt;
      if (!holder) {
        return {waiting ? ServerWait::kEndedWithoutListening : ServerWait::kNothingListens};
      }
      // A server of an older build writes no address: waited for as any.
      if (holder->address && !reaches_address(address, *holder->address)) {
        return {ServerWait::kListensElsewhere, std::move(holder)};
      }
      if (!waiting) on_waiting(*holder);
      waiting = true;
    }
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return {ServerWait::kTimedOut};
    channel.WaitForStateChange(state, std::min(deadline, now + kLockLook));
  }
}

}  // namespace vorna::client
