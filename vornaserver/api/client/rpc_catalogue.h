// The management API's rpcs by name, read from the descriptors the schema's
// generated code registers: what a client needs to call one whose name it
// only learns at run time.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorna::client {

// The rpc called `name` in any of the API's services, or null.
const google::protobuf::MethodDescriptor* find_rpc(std::string_view name);

// Every rpc's name, sorted.
std::vector<std::string> rpc_names();

// The path a call of `method` goes to: "/<package>.<Service>/<Rpc>".
std::string rpc_path(const google::protobuf::MethodDescriptor& method);

}  // namespace vorna::client
