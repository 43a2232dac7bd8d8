// The frame every forwarding handler of the request/reply services runs: the
// service object is reached only through a strong reference taken for the
// call, so a running request keeps it alive and a call after its owners have
// let it go answers "server is closing" without touching anything.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

namespace vorna {

class VornaService;

inline constexpr const char* kServerClosing = "server is closing";
inline constexpr const char* kMethodNotImplemented = "This method is not implemented yet";

template <typename Call>
grpc::Status Forward(const std::weak_ptr<VornaService>& service, Call&& call) {
  const std::shared_ptr<VornaService> held = service.lock();
  if (!held) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kServerClosing);
  return std::forward<Call>(call)(*held);
}

// The rpcs the server has never carried out: the request is not looked at.
inline grpc::Status MethodNotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kMethodNotImplemented);
}

}  // namespace vorna
