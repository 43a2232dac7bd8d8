// The name of a gRPC status code as gRPC writes it ("UNIMPLEMENTED").
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <string>

namespace vorna::client {

// The code's name; a number outside gRPC's list is written as its number.
std::string status_code_name(grpc::StatusCode code);

}  // namespace vorna::client
