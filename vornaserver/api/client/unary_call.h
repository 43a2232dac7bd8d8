// One unary call of an rpc known only by its path, its request and reply
// carried as serialized bytes.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace vorna::client {

// Calls `path` on `channel` with the serialized `request`, waiting at most
// until `deadline`; the reply's bytes go to `reply`.
grpc::Status unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                        const std::string& request, std::chrono::system_clock::time_point deadline,
                        std::string* reply);

}  // namespace vorna::client
