/*
 * Turns gRPC status codes into names through a table indexed by code number, and falls back to the
 * bare number outside 0 to 16.
 */
#include "vornaserver/api/client/status_code_name.h"

#include <array>
#include <string_view>

namespace vorna::client {
namespace {

// In the order of their numbers, 0 to 16.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",           "CANCELLED",         "UNKNOWN",             "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
    "NOT_FOUND",    "ALREADY_EXISTS",    "PERMISSION_DENIED",   "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",      "OUT_OF_RANGE",      "UNIMPLEMENTED",       "INTERNAL",         "UNAVAILABLE",
    "DATA_LOSS",    "UNAUTHENTICATED",
};
// Checks a few table positions against gRPC's enum, so that a renumbering fails the build.
static_assert(grpc::StatusCode::UNAUTHENTICATED == 16 && grpc::StatusCode::UNIMPLEMENTED == 12 &&
              grpc::StatusCode::DATA_LOSS == 15);

}  // namespace

std::string status_code_name(grpc::StatusCode code) {
  // Made unsigned, so a negative code also falls outside the table's range.
  const auto number = static_cast<unsigned>(code);
  if (number < kNames.size()) return std::string(kNames[number]);
  return std::to_string(number);
}

std::string numbered_status_code(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(kNames.size())) return std::to_string(code);
  return std::string(kNames[static_cast<std::size_t>(code)]) + " (" + std::to_string(code) + ")";
}

}  // namespace vorna::client
