// Per-item results found in replies through the descriptors: which replies
// carry them, which items failed, and how each failed item is named.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <vector>

#include "vornaserver/api/client/item_failures.h"
#include "vornaserver/api/client/rpc_catalogue.h"
#include "vornaserver/api/client/status_code_name.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::client {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

bool holds_item_results(const Descriptor& type) {
  for (int i = 0; i < type.field_count(); ++i) {
    const FieldDescriptor& field = *type.field(i);
    if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && is_item_result(*field.message_type())) return true;
  }
  return false;
}

// Every reply that answers for several items at once is recognised, and
// nothing else is: a reply left out would end 0 with failed items in it.
TEST(ItemFailures, RepliesWithPerItemResults) {
  std::set<std::string> replies;
  for (const std::string& name : rpc_names()) {
    const Descriptor& reply = *find_rpc(name)->output_type();
    if (holds_item_results(reply)) replies.insert(reply.name());
  }
  const std::set<std::string> expected = {
      "PhysicalDriveCreateReply",  "PhysicalDriveDeleteReply", "DriveGroupDeleteReply",
      "VirtualDriveDeleteReply",   "NVMeoFTargetDeleteReply",  "NVMeoFTargetExportReply",
      "NVMeoFTargetUnexportReply", "RemoteTargetDisconnectReply",
  };
  EXPECT_EQ(replies, expected);
  // An event's code is its number in the catalogue, not a result.
  EXPECT_FALSE(is_item_result(*vornapi::EventJsonEntity::descriptor()));
  EXPECT_TRUE(is_item_result(*vornapi::PortIdStatus::descriptor()));
}

void expect_failures(const google::protobuf::Message& reply, const std::vector<ItemFailure>& expected) {
  const std::vector<ItemFailure> found = failed_items(reply);
  ASSERT_EQ(found.size(), expected.size()) << reply.DebugString();
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].item, expected[i].item) << i;
    EXPECT_EQ(found[i].code, expected[i].code) << i;
    EXPECT_EQ(found[i].message, expected[i].message) << i;
  }
}

TEST(ItemFailures, FailedIdsAmongSucceededOnes) {
  vornapi::DriveGroupDeleteReply dg_delete;
  auto* stuck = dg_delete.add_failed_dgs();
  stuck->set_id(0);  // id 0 is a group like any other, though proto3 does not send it
  stuck->set_code(9);
  stuck->set_error_message("DG0 still has 2VD(s)");
  auto* missing = dg_delete.add_failed_dgs();
  missing->set_id(4);
  missing->set_code(5);
  missing->set_error_message("DG4 not found");
  expect_failures(dg_delete, {{"id 0", 9, "DG0 still has 2VD(s)"}, {"id 4", 5, "DG4 not found"}});

  vornapi::RemoteTargetDisconnectReply disconnect;
  disconnect.add_failed_target_ids()->set_id(7);  // code 0: no failure
  expect_failures(disconnect, {});
  expect_failures(vornapi::VirtualDriveDeleteReply(), {});
}

TEST(ItemFailures, CreatedDrivesNamedByIdOrByTheNameAskedFor) {
  vornapi::PhysicalDriveCreateReply reply;
  auto* created = reply.add_pds();
  created->set_pd_id(0);
  created->set_guid("nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001");
  created->set_reqname("nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001");
  auto* unknown = reply.add_pds();  // not found: no id, no guid
  unknown->set_pd_id(-1);
  unknown->set_reqname("/dev/nvme9n1");
  unknown->set_code(5);
  unknown->set_error_message("Device /dev/nvme9n1 not found");
  auto* busy = reply.add_pds();  // found under another name than the one asked for
  busy->set_pd_id(-1);
  busy->set_reqname("/dev/nvme1n1");
  busy->set_guid("nqn.x:VSN2");
  busy->set_code(9);
  busy->set_error_message("Device nqn.x:VSN2 is busy");
  auto* duplicate = reply.add_pds();  // the same text in both: told once
  duplicate->set_pd_id(-1);
  duplicate->set_reqname("nqn.x:VSN2");
  duplicate->set_guid("nqn.x:VSN2");
  duplicate->set_code(6);
  auto* nameless = reply.add_pds();
  nameless->set_pd_id(-1);
  nameless->set_code(13);
  expect_failures(reply, {
                             {R"(reqname "/dev/nvme9n1")", 5, "Device /dev/nvme9n1 not found"},
                             {R"(reqname "/dev/nvme1n1", guid "nqn.x:VSN2")", 9, "Device nqn.x:VSN2 is busy"},
                             {R"(reqname "nqn.x:VSN2")", 6, ""},
                             {"pds[4]", 13, ""},
                         });
}

TEST(ItemFailures, CodesNamedWhereGrpcNamesThem) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {9, "FAILED_PRECONDITION (9)"}, {0, "OK (0)"}, {16, "UNAUTHENTICATED (16)"}, {17, "17"}, {-1, "-1"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(numbered_status_code(code), text) << code;
}

}  // namespace
}  // namespace vorna::client
