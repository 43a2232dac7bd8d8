// The schema as clients and server reflection see it: files, imports,
// services, rpc shapes and the enumerations' gaps.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_private_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"

namespace vorna {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The generated pool holds the descriptor of each .proto file linked into the binary; the
// generated headers included here link the schema's files in, so lookups by name can find them.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// Imports come back in their declared order, and the comparison with the expected list is
// order-sensitive.
std::vector<std::string> dependencies(const FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.dependency_count(); ++i) names.push_back(file.dependency(i)->name());
  return names;
}

TEST(SchemaDescriptor, FilesPackagesImportsAndGoPackages) {
  struct Case {
    const char* file;
    std::vector<std::string> imports;
    const char* go_package;
  };
  // Every file is checked for the vornapi package, proto3 syntax, its imports and its go_package;
  // the two async files carry "internal/proto" rather than the package the other four share.
  const Case cases[] = {
      {"vornaapi_public.proto", {}, "vornactl/internal/vornapi"},
      {"vornaapi_public_service.proto", {"vornaapi_public.proto"}, "vornactl/internal/vornapi"},
      {"vornaapi_private.proto", {"vornaapi_public.proto"}, "vornactl/internal/vornapi"},
      {"vornaapi_private_service.proto",
       {"vornaapi_public.proto", "vornaapi_private.proto"},
       "vornactl/internal/vornapi"},
      {"vornaapi_async.proto", {"vornaapi_public.proto"}, "internal/proto"},
      {"vornaapi_async_service.proto",
       {"vornaapi_async.proto", "vornaapi_public.proto"},
       "internal/proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* file = pool().FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "vornapi");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(dependencies(*file), c.imports);
    EXPECT_EQ(file->options().go_package(), c.go_package);
  }
}

// Besides each service's rpc count, no rpc may stream from the client, and across all three
// services exactly one may stream from the server: ListenResourceChange, taking Void and sending
// ResourceChangeInfo.
TEST(SchemaDescriptor, ServicesHaveTheirRpcCountsAndOneStream) {
  struct Case {
    const char* service;
    const char* file;
    int rpcs;
  };
  const Case cases[] = {
      {"vornapi.VornaAPIPublic", "vornaapi_public_service.proto", 58},
      {"vornapi.VornaAPIPrivate", "vornaapi_private_service.proto", 3},
      {"vornapi.VornaAsyncAPI", "vornaapi_async_service.proto", 2},
  };
  // Counted across all services, so the final check fails if a second streaming rpc appears in any
  // of them.
  int streaming = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const ServiceDescriptor* service = pool().FindServiceByName(c.service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->file()->name(), c.file);
    EXPECT_EQ(service->method_count(), c.rpcs);
    for (int i = 0; i < service->method_count(); ++i) {
      const MethodDescriptor* method = service->method(i);
      EXPECT_FALSE(method->client_streaming()) << method->full_name();
      if (method->server_streaming()) {
        ++streaming;
        EXPECT_EQ(method->full_name(), "vornapi.VornaAsyncAPI.ListenResourceChange");
        EXPECT_EQ(method->input_type()->full_name(), "vornapi.Void");
        EXPECT_EQ(method->output_type()->full_name(), "vornapi.ResourceChangeInfo");
      }
    }
  }
  EXPECT_EQ(streaming, 1);
}

// The rpcs whose request or reply is shared, and the ends of each list, so
// that a reordering or a wrong message type shows.
TEST(SchemaDescriptor, RpcsCarryTheirRequestAndReply) {
  struct Case {
    const char* method;
    const char* request;
    const char* reply;
  };
  // input_type() and output_type() names are short names without the package, so the cases list
  // "Void" rather than "vornapi.Void".
  const Case cases[] = {
      {"vornapi.VornaAPIPublic.Version", "VersionRequest", "VersionReply"},
      {"vornapi.VornaAPIPublic.DGStartCopyback", "DGCopybackRequest", "DGCopybackReply"},
      {"vornapi.VornaAPIPublic.DGStopCopyback", "DGCopybackRequest", "DGCopybackReply"},
      {"vornapi.VornaAPIPublic.EventDelete", "EventDeleteRequest", "Void"},
      {"vornapi.VornaAPIPublic.CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
      {"vornapi.VornaAPIPublic.CCSetPolicy", "CCSetPolicyRequest", "Void"},
      {"vornapi.VornaAPIPublic.CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
      {"vornapi.VornaAPIPublic.CCDescribe", "Void", "CCDescribeReply"},
      {"vornapi.VornaAPIPublic.CCStartManualTask", "CCStartManualTaskRequest", "Void"},
      {"vornapi.VornaAPIPublic.CCStopCurrentTask", "Void", "Void"},
      {"vornapi.VornaAPIPublic.SubscriptionEnable", "Void", "Void"},
      {"vornapi.VornaAPIPublic.SubscriptionDisable", "Void", "Void"},
      {"vornapi.VornaAPIPrivate.Test", "TestRequest", "TestReply"},
      {"vornapi.VornaAPIPrivate.ExtendedVirtualDriveCreate", "ExtendedVirtualDriveCreateRequest",
       "ExtendedVirtualDriveCreateReply"},
      {"vornapi.VornaAsyncAPI.ManagedResources", "Void", "ManagedResourcesInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodDescriptor* method = pool().FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->name(), c.request);
    EXPECT_EQ(method->output_type()->name(), c.reply);
  }
  // Method indexes follow declaration order in the .proto file, so these two checks pin the first
  // and last rpc of the public service.
  const ServiceDescriptor* pub = pool().FindServiceByName("vornapi.VornaAPIPublic");
  EXPECT_EQ(pub->method(0)->name(), "Version");
  EXPECT_EQ(pub->method(pub->method_count() - 1)->name(), "SubscriptionDisable");
}

// gRPC serves each rpc under "/" package "." service "/" rpc; the generated
// bases take the service part from here.
TEST(SchemaDescriptor, GeneratedServiceNames) {
  // service_full_name is the static name each generated service class carries; it must equal the
  // descriptor's full name or calls are served under another path.
  EXPECT_STREQ(vornapi::VornaAPIPublic::service_full_name(), "vornapi.VornaAPIPublic");
  EXPECT_STREQ(vornapi::VornaAPIPrivate::service_full_name(), "vornapi.VornaAPIPrivate");
  EXPECT_STREQ(vornapi::VornaAsyncAPI::service_full_name(), "vornapi.VornaAsyncAPI");
}

// Each case is a number inside a gap: no value carries it and it is declared reserved, so
// FindValueByNumber gives null while IsReservedNumber is true.
TEST(SchemaDescriptor, EnumerationGapsStayUnnamed) {
  struct Case {
    const char* enumeration;
    int number;
  };
  const Case cases[] = {
      {"vornapi.PhysicalDriveState", 2},
      {"vornapi.ResourceType", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enumeration);
    const auto* enumeration = pool().FindEnumTypeByName(c.enumeration);
    ASSERT_NE(enumeration, nullptr);
    EXPECT_EQ(enumeration->FindValueByNumber(c.number), nullptr);
    EXPECT_TRUE(enumeration->IsReservedNumber(c.number));
  }
  // SERVICE_STATUS sits at 10, just past the reserved 9 of ResourceType, and keeps its generated
  // name.
  EXPECT_EQ(vornapi::ResourceType_Name(vornapi::SERVICE_STATUS), "SERVICE_STATUS");
  EXPECT_EQ(vornapi::SERVICE_STATUS, 10);
  // Declared out of numeric order on purpose; both keep their values.
  EXPECT_EQ(vornapi::DGF_SKIP_HEAD_STRIPE, 65536);
  EXPECT_EQ(vornapi::DGF_READONLY, 32768);
}

}  // namespace
}  // namespace vorna
