// Wire bytes pinned for representative messages: what a stored configuration
// file holds and what clients built from the same schema exchange.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "vornaserver/api/proto/vornaapi_async.pb.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {
namespace {

using google::protobuf::Message;

// "0a 01 ff" -> the three bytes.
std::string bytes(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  unsigned int byte = 0;
  while (in >> std::hex >> byte) out.push_back(static_cast<char>(byte));
  return out;
}

std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Deterministic, so map entries come out sorted by key.
std::string serialize(const Message& message) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  }
  return out;
}

// Encodes `message`, compares with `golden`, and checks that the golden bytes
// decode back to the same message.
void expect_golden(const Message& message, const std::string& golden_hex) {
  EXPECT_EQ(hex(serialize(message)), golden_hex);
  std::unique_ptr<Message> parsed(message.New());
  ASSERT_TRUE(parsed->ParseFromString(bytes(golden_hex)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, message))
      << parsed->DebugString();
}

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

TEST(SchemaWire, ConfigurationWithMaps) {
  vornapi::VornaConfig config;
  auto& group = (*config.mutable_dg_map())[1];
  group.set_dg_id(1);
  group.set_mode(vornapi::DGM_RAID5);
  (*group.mutable_physical_drives_map())[0] = "g0";
  group.set_uuid(5);
  (*config.mutable_hotspares())[-1].add_pd_guids("g1");
  config.set_config_ver(4);
  config.set_config_epoch(7);
  auto& drive = (*config.mutable_pd_map_v3())[0];
  drive.set_dg_id(1);
  drive.set_guid("g0");
  drive.set_flags(vornapi::PDF_USED);
  drive.set_rebuild_pos(kAllOnes);
  drive.set_pd_type(vornapi::PDT_NVME_PCI);
  drive.set_uuid(9);
  config.set_uuid_low(1);
  config.set_uuid_high(2);
  config.set_vorna_ver(0x102000600A4);
  config.mutable_subscription_conf()->set_enabled(true);

  expect_golden(config,
                // 3 dg_map {1: {1 dg_id 1, 3 mode 4, 8 {0: "g0"}, 29 uuid 5}}
                "1a 13 08 01 12 0f 08 01 18 04 42 06 08 00 12 02 67 30 e8 01 05 "
                // 5 hotspares {-1: {1 "g1"}}: a negative key takes ten bytes
                "2a 11 08 ff ff ff ff ff ff ff ff ff 01 12 04 0a 02 67 31 "
                // 8 config_ver 4, 10 config_epoch 7
                "40 04 50 07 "
                // 11 pd_map_v3 {0: {2 dg_id 1, 3 guid, 4 flags, 5 rebuild_pos, 7 type, 13 uuid}}
                "5a 1b 08 00 12 17 10 01 1a 02 67 30 20 01 "
                "28 ff ff ff ff ff ff ff ff ff 01 38 01 68 09 "
                // 14 uuid_low, 15 uuid_high, 16 vorna_ver 1.2.6-164
                "70 01 78 02 80 01 a4 81 98 80 a0 20 "
                // 17 subscription_conf {1 enabled}
                "8a 01 02 08 01");
}

TEST(SchemaWire, RepliesWhoseListsStartPastFieldOne) {
  vornapi::PhysicalDriveListReply pds;
  auto* pd = pds.add_physical_drives();
  pd->set_pd_id(3);
  pd->set_state(vornapi::PDS_REBUILD);
  expect_golden(pds, "1a 04 10 03 38 05");

  vornapi::NVMeDriveListReply nvme;
  auto* drive = nvme.add_nvme_drives();
  drive->set_nqn("n");
  drive->set_binded(true);
  expect_golden(nvme, "12 05 0a 01 6e 48 01");

  vornapi::VirtualDriveListReply vds;
  auto* vd = vds.add_virtual_drives();
  vd->set_vd_id(1);
  vd->set_sync_status(0.5f);  // a 32-bit float
  vds.add_failed_vd_ids(4);
  expect_golden(vds, "12 07 10 01 5d 00 00 00 3f 1a 01 04");

  vornapi::DriveGroupCreateReply created;
  created.set_dg_id(2);
  created.set_dg_uuid(3);
  expect_golden(created, "10 02 18 03");

  vornapi::RemoteTargetDisconnectReply disconnected;
  disconnected.add_failed_target_ids()->set_id(1);
  expect_golden(disconnected, "12 02 08 01");
}

// A list sent under number 1 is not the list: the reader finds no drives
// (and keeps the bytes it does not know).
TEST(SchemaWire, ListUnderFieldOneIsNotRead) {
  vornapi::PhysicalDriveListReply reply;
  ASSERT_TRUE(reply.ParseFromString(bytes("0a 04 10 03 38 05")));
  EXPECT_EQ(reply.physical_drives_size(), 0);
  EXPECT_EQ(hex(serialize(reply)), "0a 04 10 03 38 05");
}

TEST(SchemaWire, HighAndSignedFieldNumbers) {
  vornapi::PhysicalDriveAbstract abstract;
  abstract.set_pd_id(1);
  abstract.set_serial("s");  // field 2045
  abstract.set_uuid(5);      // field 2047
  expect_golden(abstract, "10 01 ea 7f 01 73 f8 7f 05");

  vornapi::EventDeleteRequest request;
  request.set_epoch(-1);  // signed 64-bit
  request.set_entries(1000);
  expect_golden(request, "08 ff ff ff ff ff ff ff ff ff 01 10 e8 07");
}

TEST(SchemaWire, ResourceKindsEncodeTheirNumbers) {
  vornapi::ResourceChangeInfo info;
  info.add_types(vornapi::VORNA_PD);
  info.add_types(vornapi::VORNA_CC);
  info.add_types(vornapi::SERVICE_STATUS);
  expect_golden(info, "0a 03 00 08 0a");
}

// Enumerations are open: a number the schema does not list survives a parse
// and a re-serialisation unchanged, with no name attached.
TEST(SchemaWire, UnlistedEnumerationNumbersSurvive) {
  vornapi::PhysicalDriveInfo info;
  ASSERT_TRUE(info.ParseFromString(bytes("38 02")));
  EXPECT_EQ(static_cast<int>(info.state()), 2);
  EXPECT_FALSE(vornapi::PhysicalDriveState_IsValid(info.state()));
  EXPECT_EQ(hex(serialize(info)), "38 02");

  vornapi::ResourceChangeInfo change;
  ASSERT_TRUE(change.ParseFromString(bytes("0a 02 09 01")));
  ASSERT_EQ(change.types_size(), 2);
  EXPECT_EQ(static_cast<int>(change.types(0)), 9);
  EXPECT_EQ(change.types(1), vornapi::VORNA_DG);
  EXPECT_EQ(hex(serialize(change)), "0a 02 09 01");
}

// The LED register and AMD SGPIO members carry nothing the server reads; what a
// stored configuration holds in them, even under another wire type, is kept.
TEST(SchemaWire, UnreadLedMembersKeepWhatTheyHold) {
  const std::string stored =
      "3a 02 08 05 "           // 7 pwr_reg {1: 5}
      "92 01 03 0a 01 41 "     // 18 amd_sgpio_blink_pattern {1: "A"}
      "a0 01 01 "              // 20 ignore_drive_missing
      "8d 01 01 02 03 04";     // 17 as a fixed32, not the declared varint
  vornapi::LedConfig led;
  ASSERT_TRUE(led.ParseFromString(bytes(stored)));
  EXPECT_TRUE(led.has_pwr_reg());
  EXPECT_TRUE(led.ignore_drive_missing());
  EXPECT_EQ(hex(serialize(led)), stored);

  vornapi::VornaConfig config;
  *config.mutable_led_conf() = led;
  vornapi::VornaConfig reread;
  ASSERT_TRUE(reread.ParseFromString(serialize(config)));
  EXPECT_EQ(hex(serialize(reread.led_conf())), stored);
}

TEST(SchemaWire, OneofsHoldAtMostOneMember) {
  vornapi::ConfigEditRequest edit;
  edit.mutable_led_conf()->set_vendor("v");
  EXPECT_EQ(edit.value_case(), vornapi::ConfigEditRequest::kLedConf);
  edit.mutable_sed_conf();  // the second member clears the first
  EXPECT_EQ(edit.value_case(), vornapi::ConfigEditRequest::kSedConf);
  EXPECT_FALSE(edit.has_led_conf());
  // An empty member is still present on the wire.
  expect_golden(edit, "1a 00");

  vornapi::ConfigDescribeReply described;
  described.mutable_sed_reply()->add_guids("g");
  described.mutable_led_conf();
  EXPECT_EQ(described.value_case(), vornapi::ConfigDescribeReply::kLedConf);
  EXPECT_EQ(described.sed_reply().guids_size(), 0);
  expect_golden(described, "0a 00");

  vornapi::ConfigDeleteRequest deletion;
  deletion.set_type(vornapi::CT_SED);
  deletion.mutable_sed_req()->set_range(2);
  expect_golden(deletion, "08 01 12 02 18 02");

  // The last member on the wire wins when a peer sends both.
  vornapi::ConfigEditRequest both;
  ASSERT_TRUE(both.ParseFromString(bytes("12 00 1a 00")));
  EXPECT_EQ(both.value_case(), vornapi::ConfigEditRequest::kSedConf);
}

TEST(SchemaWire, DriveEditWithoutPayloadKeepsItsOtherFields) {
  vornapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(1);
  edit.set_attr("a");
  edit.set_val("b");
  edit.set_assume_clean(true);
  EXPECT_EQ(edit.payload_case(), vornapi::PhysicalDriveEditRequest::PAYLOAD_NOT_SET);
  expect_golden(edit, "08 01 12 01 61 1a 01 62 28 01");

  edit.mutable_sed_key()->set_psid("p");
  EXPECT_EQ(edit.payload_case(), vornapi::PhysicalDriveEditRequest::kSedKey);
  expect_golden(edit, "08 01 12 01 61 1a 01 62 22 03 1a 01 70 28 01");
}

}  // namespace
}  // namespace vorna
