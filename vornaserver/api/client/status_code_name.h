// The name of a gRPC status code as gRPC writes it ("UNIMPLEMENTED").
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <string>

namespace vorna::client {

// The code's name; a number outside gRPC's list is written as its number.
std::string status_code_name(grpc::StatusCode code);

// A code a reply carries as a number, with its name where gRPC has one:
// "FAILED_PRECONDITION (9)", else the number alone.
std::string numbered_status_code(std::int64_t code);

}  // namespace vorna::client
