/*
 * Looks up the API's rpcs in the generated descriptor pool by visiting the services of a fixed
 * list of schema files in turn. find_rpc and rpc_names both build on that one walk.
 */
#include "vornaserver/api/client/rpc_catalogue.h"

#include <algorithm>

namespace vorna::client {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

// The schema files that hold the API's services.
constexpr const char* kServiceFiles[] = {
    "vornaapi_public_service.proto",
    "vornaapi_private_service.proto",
    "vornaapi_async_service.proto",
};

template <class Visit>
void for_each_rpc(Visit visit) {
  for (const char* name : kServiceFiles) {
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // A file absent from the generated pool is skipped, which leaves its rpcs out of every result.
    if (file == nullptr) continue;
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) visit(*file->service(s)->method(m));
    }
  }
}

}  // namespace

const MethodDescriptor* find_rpc(std::string_view name) {
  const MethodDescriptor* found = nullptr;
  for_each_rpc([&](const MethodDescriptor& method) {
    // The first match in file and service order wins, so a name repeated in a later service
    // resolves to the earlier one.
    if (found == nullptr && method.name() == name) found = &method;
  });
  return found;
}

std::vector<std::string> rpc_names() {
  std::vector<std::string> names;
  for_each_rpc([&](const MethodDescriptor& method) { names.push_back(method.name()); });
  std::sort(names.begin(), names.end());
  return names;
}

std::string rpc_path(const MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

}  // namespace vorna::client
