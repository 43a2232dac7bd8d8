// The real executable serving its management API on loopback: what a client
// sees of a fresh server, how it stops and how it fails to start.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/api/change_stream_client.h"
#include "tests/host/server_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_private_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"
#include "vornaserver/config/version.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/core/service_constants.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::Not;

// The length-delimited fields of a serialised message, by field number.
std::vector<std::pair<int, std::string>> wire_fields(const std::string& bytes) {
  // Each entry pairs a field number with the raw bytes of a length-delimited field; varint fields
  // are read and dropped.
  std::vector<std::pair<int, std::string>> fields;
  size_t at = 0;
  // Reads one base-128 varint at `at`, seven bits per byte, low group first, while the top bit is
  // set; bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300. It returns false when the bytes run out or
  // 64 bits pass without a last byte, which stops the outer loop.
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  // A key is the field number shifted left by three, or-ed with the wire type: key 0x32 is field
  // 6, type 2.
  std::uint64_t key = 0;
  while (at < bytes.size() && varint(key)) {
    std::uint64_t value = 0;
    if ((key & 7) == 0) {
      if (!varint(value)) break;
    } else if ((key & 7) == 2) {
      // The length is checked against the bytes left, so a length running past the end stops
      // parsing instead of yielding a short field.
      if (!varint(value) || value > bytes.size() - at) break;
      fields.emplace_back(static_cast<int>(key >> 3), bytes.substr(at, value));
      at += value;
    } else {
      break;  // no other wire type occurs in the answers read here
    }
  }
  // On malformed input, the fields read so far are returned.
  return fields;
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string text;
  // If Dump fails the text stays empty, which wire_fields turns into no fields at all.
  if (!buffer.Dump(&slices).ok()) return text;
  for (const auto& slice : slices) {
    text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return text;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  // One slice holding the bytes, for the raw reflection and health calls.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A server of its own on a fresh root, reached as a client reaches it.
class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own free port and temporary root, so servers of different tests share
    // neither address nor files.
    port_ = free_port();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<ServerProcess>(
        root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
        std::vector<std::string>{"VORNA_SERVICE=1"});
    // The log is printed on failure to show why the start did not reach listening.
    ASSERT_EQ(wait_for_start(root_.path()), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    // Bounded at ten seconds, so an unreachable server fails SetUp instead of hanging the first
    // call.
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
    private_ = vornapi::VornaAPIPrivate::NewStub(channel_);
  }

  std::string log() const { return read_all(log_of(root_.path())); }

  // Every call is bounded, so a hung server fails the test instead of it.
  std::unique_ptr<grpc::ClientContext> context() {
    // A new context for every call, because a gRPC ClientContext must not be reused across calls.
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + 10s);
    return made;
  }

  TempDir root_;
  int port_ = 0;
  // Held by pointer so a test can stop the process and start another on the same root.
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vornapi::VornaAPIPublic::Stub> public_;
  std::unique_ptr<vornapi::VornaAPIPrivate::Stub> private_;
};

TEST_F(ServerApiTest, VersionAndPingAnswerFromTheBuildAndTheStoredConfiguration) {
  vornapi::VersionReply version;
  ASSERT_TRUE(public_->Version(context().get(), {}, &version).ok());
  EXPECT_EQ(version.server_version(), "1.2.6-164.ge8143bdf.ve75");
  EXPECT_EQ(version.gpu_type(), 7);
  EXPECT_EQ(version.product_line(), "Brindlemoor SE");
  // The halves of the identity the configuration was created with.
  EXPECT_NE(version.uuid_low() | version.uuid_high(), 0u);
  EXPECT_THAT(log(), HasSubstr("Config UUID: " + UuidString(version.uuid_low(),
                                                            version.uuid_high())));

  // Seeds at both ends of the 32-bit range and in between. XOR with kPingConstant undoes itself,
  // so pinging with the answer returns the first seed.
  const std::uint32_t seeds[] = {0, 1, 0xdeadbeef, 0xffffffff};
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(seed);
    vornapi::PingRequest ping;
    ping.set_seed(seed);
    vornapi::PingReply pong;
    ASSERT_TRUE(public_->Ping(context().get(), ping, &pong).ok());
    EXPECT_EQ(pong.seed(), seed ^ kPingConstant);
    // Sent back, the answer returns the first seed.
    ping.set_seed(pong.seed());
    ASSERT_TRUE(public_->Ping(context().get(), ping, &pong).ok());
    EXPECT_EQ(pong.seed(), seed);
  }
}

// The embedded machine's install has no LED files: a fresh start says so
// at info level, as for any machine without them, and reports no error.
TEST_F(ServerApiTest, AFreshStartWithoutLedFilesReportsNoError) {
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  const std::string text = log();
  // The missing LED file is reported at info level, and no parse or identify failure follows it.
  EXPECT_THAT(text, HasSubstr("[info] Missing vendor list in C:\\Program Files\\Brindlemoor\\led_conf\\"));
  EXPECT_THAT(text, Not(HasSubstr("Failed to parse")));
  EXPECT_THAT(text, Not(HasSubstr("Identify Controller: DeviceIoControl failed")));
}

TEST_F(ServerApiTest, StatusAgreesWithWhatTheGatedRequestsAnswer) {
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  EXPECT_TRUE(status.controller_available());
  EXPECT_FALSE(status.subscription_enabled());  // a fresh configuration has none

  // Whether the activation succeeds here is not this server's to decide; a
  // gated request must agree with the status either way, and a request the
  // service cannot carry out yet says so by its name.
  vornapi::PhysicalDriveListRequest every_drive;
  every_drive.set_all(true);  // without it an absent group 0 answers NOT_FOUND
  vornapi::PhysicalDriveListReply drives;
  const grpc::Status listed = public_->PhysicalDriveList(context().get(), every_drive, &drives);
  // A not-ready status allows only two answers to a gated request: not activated, or not
  // implemented.
  if (!status.service_ready()) {
    EXPECT_TRUE(listed.error_code() == grpc::StatusCode::UNAVAILABLE ||
                listed.error_code() == grpc::StatusCode::UNIMPLEMENTED)
        << listed.error_code() << " " << listed.error_message();
  }
  // UNAVAILABLE must come with a not-ready status and a message starting "Service not activated".
  // UNIMPLEMENTED must name the rpc, and any other answer must be a success.
  if (listed.error_code() == grpc::StatusCode::UNAVAILABLE) {
    EXPECT_FALSE(status.service_ready());
    EXPECT_THAT(listed.error_message(), ::testing::StartsWith("Service not activated"));
  } else if (listed.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    EXPECT_THAT(listed.error_message(), HasSubstr("PhysicalDriveList"));
  } else {
    EXPECT_TRUE(listed.ok()) << listed.error_message();
  }

  // The rpcs the server never carries out have one fixed answer.
  vornapi::DGCopybackReply copyback;
  // DGStartCopyback and ControllerScan both answer UNIMPLEMENTED with the same fixed text.
  const grpc::Status fixed = public_->DGStartCopyback(context().get(), {}, &copyback);
  EXPECT_EQ(fixed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(fixed.error_message(), "This method is not implemented yet");
  vornapi::ControllerScanReply scan;
  EXPECT_EQ(public_->ControllerScan(context().get(), {}, &scan).error_message(),
            "This method is not implemented yet");
}

TEST_F(ServerApiTest, EventsTestCountersAndTheSubscriptionReachAClient) {
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  // The test needs an activated service; the log explains a refusal.
  ASSERT_TRUE(status.service_ready()) << log();
  EXPECT_FALSE(status.subscription_enabled());

  // Two events in the server's table, written as another process would.
  {
    // The event database exists once the server is up; rows inserted directly stand for events
    // another process wrote.
    const auto file = root_.path() / "Program Files" / "Brindlemoor" / "conf" / "event.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Lets the insert wait up to 5000 ms while the running server holds the database lock, instead
    // of failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                           "event_keys) VALUES (100, 10, 0, 10007, '{\"pd_id\":\"1\"}'), "
                           "(200, 30, 0, 10001, '{\"pd_id\":\"1\"}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Lists with endtime at the maximum so no event is cut off by time. Every listed event must
  // carry pd_id "1", so any event other than the two inserted rows fails the check.
  auto listed_epochs = [&] {
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply events;
    const grpc::Status listed = public_->EventList(context().get(), span, &events);
    EXPECT_TRUE(listed.ok()) << listed.error_message();
    std::vector<std::uint64_t> epochs;
    for (const auto& event : events.event_list()) {
      EXPECT_EQ(event.event_keys().at("pd_id"), "1");
      epochs.push_back(event.epoch());
    }
    return epochs;
  };
  EXPECT_THAT(listed_epochs(), ::testing::ElementsAre(100u, 200u));
  vornapi::EventDeleteRequest purge;
  // Deleting one entry removes the older event: afterwards only epoch 200 is listed.
  purge.set_entries(1);
  vornapi::Void purged;
  ASSERT_TRUE(public_->EventDelete(context().get(), purge, &purged).ok());
  EXPECT_THAT(listed_epochs(), ::testing::ElementsAre(200u));

  vornapi::EventJsonReply catalogue;
  ASSERT_TRUE(public_->EventJson(context().get(), {}, &catalogue).ok());
  // The catalogue maps event names to codes; bm.raid.pd.created carries 10007, the type of the
  // first inserted row.
  ASSERT_TRUE(catalogue.eventjson_map().contains("bm.raid.pd.created"));
  EXPECT_EQ(catalogue.eventjson_map().at("bm.raid.pd.created").code(), 10007u);

  vornapi::TestReply counters;
  EXPECT_TRUE(private_->Test(context().get(), {}, &counters).ok());
  vornapi::ExtendedVersionReply driver_version;
  EXPECT_TRUE(private_->ExtendedVersion(context().get(), {}, &driver_version).ok());
  // The extended version must include a non-empty kernel-module version.
  EXPECT_FALSE(driver_version.kmod_version().empty());

  vornapi::Void none;
  // One Void serves as both request and reply, since neither carries data.
  ASSERT_TRUE(public_->SubscriptionEnable(context().get(), none, &none).ok());
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  EXPECT_TRUE(status.subscription_enabled());
  EXPECT_THAT(log(), HasSubstr("Subscription: enabled"));
}

TEST_F(ServerApiTest, ReflectionListsTheServicesAndHealthSaysServing) {
  // Reflection: a list_services request (field 7) on the bidirectional stream.
  auto reflect = context();
  // Reflection is reached without a generated stub: a raw bidirectional stream of ByteBuffers
  // carries a hand-encoded request, and the answer is read back with wire_fields.
  auto stream = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel_.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          reflect.get()));
  ASSERT_TRUE(stream->Write(to_buffer(std::string("\x3a\x01*", 3))));
  // Closing the client's side lets the server end the stream after it has answered.
  stream->WritesDone();
  grpc::ByteBuffer answer;
  ASSERT_TRUE(stream->Read(&answer));
  std::set<std::string> services;
  // The list is field 6 of the response; each service entry inside it is field 1, and the name is
  // field 1 of that entry.
  for (const auto& [number, list] : wire_fields(to_string(answer))) {
    if (number != 6) continue;  // list_services_response
    for (const auto& [entry_number, entry] : wire_fields(list)) {
      for (const auto& [name_number, name] : wire_fields(entry)) {
        if (entry_number == 1 && name_number == 1) services.insert(name);
      }
    }
  }
  // The remaining messages are drained so that Finish can return the stream's final status.
  while (stream->Read(&answer)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  // A superset check, so further services on the server do not fail the test.
  EXPECT_THAT(services, ::testing::IsSupersetOf<std::string>(
                            {"vornapi.VornaAPIPublic", "vornapi.VornaAPIPrivate",
                             "grpc.health.v1.Health",
                             "grpc.reflection.v1alpha.ServerReflection"}));

  // Health of the whole server: an empty request; status 1 is SERVING.
  grpc::ByteBuffer health;
  // Health is called the same raw way; an empty request asks about the whole server.
  const grpc::Status checked = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel_.get(),
      grpc::internal::RpcMethod("/grpc.health.v1.Health/Check",
                                grpc::internal::RpcMethod::NORMAL_RPC),
      context().get(), to_buffer(""), &health);
  ASSERT_TRUE(checked.ok()) << checked.error_message();
  EXPECT_EQ(to_string(health), std::string("\x08\x01", 2));
}

TEST_F(ServerApiTest, SigtermTearsDownInOrderAndEndsTheProcessWithZero) {
  vornapi::PingReply pong;
  // One ping first, so the channel is connected when the signal arrives.
  ASSERT_TRUE(public_->Ping(context().get(), {}, &pong).ok());

  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << log();

  // The API goes first, then device events, then the service object, and the
  // driver handle last: nothing reaches the service core while it stops.
  const std::string text = log();
  const char* order[] = {"Shutting down...",          "API server deleted",
                         "Device notifications unregistered", "Service object stopped",
                         "Service object released",   "Kernel driver handle released"};
  // Each step is searched from where the previous one was found, so the log must hold them in this
  // order; a step that is missing or logged earlier fails.
  size_t previous = 0;
  for (const char* step : order) {
    SCOPED_TRACE(step);
    const size_t at = text.find(step, previous);
    ASSERT_NE(at, std::string::npos) << text;
    previous = at;
  }

  // Nothing listens after the exit, so the same channel reports UNAVAILABLE.
  const grpc::Status after = public_->Ping(context().get(), {}, &pong);
  EXPECT_EQ(after.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ServerApiTest, ASecondStartOnTheSameRootComesBackActiveWithTheStoredConfiguration) {
  vornapi::VersionReply first;
  ASSERT_TRUE(public_->Version(context().get(), {}, &first).ok());
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  EXPECT_TRUE(status.service_ready()) << log();
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << log();

  // A new process on the same root and port, started by the same arguments.
  server_ = std::make_unique<ServerProcess>(
      root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
      std::vector<std::string>{"VORNA_SERVICE=1"});
  // The channel reconnects by itself; waiting for it is bounded by the call.
  auto again = context();
  // wait_for_ready makes the call wait for the reconnect instead of failing at once; the
  // ten-second deadline still bounds it.
  again->set_wait_for_ready(true);
  vornapi::VersionReply second;
  ASSERT_TRUE(public_->Version(again.get(), {}, &second).ok()) << log();
  // The configuration came back from its file, not made anew.
  EXPECT_EQ(second.uuid_low(), first.uuid_low());
  EXPECT_EQ(second.uuid_high(), first.uuid_high());
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  EXPECT_TRUE(status.service_ready()) << log();
}

TEST_F(ServerApiTest, AStoredSedKeyIsListedByItsGuidAndNeverSentBack) {
  vornapi::ConfigEditRequest edit;
  edit.set_type(vornapi::CT_SED);
  (*(*edit.mutable_sed_conf()->mutable_key_map())["drive-guid-1"].mutable_range_key())[0] =
      "top-secret-key";
  vornapi::ConfigEditReply edited;
  // The key is stored under the drive's GUID "drive-guid-1", at range 0.
  const grpc::Status stored = public_->ConfigEdit(context().get(), edit, &edited);
  ASSERT_TRUE(stored.ok()) << stored.error_message() << log();

  vornapi::ConfigDescribeRequest describe;
  describe.set_type(vornapi::CT_SED);
  vornapi::ConfigDescribeReply described;
  ASSERT_TRUE(public_->ConfigDescribe(context().get(), describe, &described).ok());
  ASSERT_EQ(described.sed_reply().guids_size(), 1);
  EXPECT_EQ(described.sed_reply().guids(0), "drive-guid-1");
  // The whole serialized reply is searched, so the key may appear in no field at all.
  EXPECT_THAT(described.SerializeAsString(), ::testing::Not(HasSubstr("top-secret-key")));

  // A type the server does not keep is refused by number.
  describe.set_type(vornapi::CT_VORNA);
  const grpc::Status unknown = public_->ConfigDescribe(context().get(), describe, &described);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  // The refused type is named by its enum number, 2 for CT_VORNA.
  EXPECT_EQ(unknown.error_message(), "Unknown config type: 2");
}

TEST_F(ServerApiTest, AClientClaimsADriveAndGivesItBack) {
  const std::string nqn = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
  vornapi::PhysicalDriveCreateRequest create;
  // The trailing newline is stripped: the reply's reqname is the bare NQN.
  create.add_nvme_devs(nqn + "\n");
  // A text that is no GUID fails on its own with code 5, while the first drive is still created as
  // pd 0.
  create.add_nvme_devs("bogus");
  vornapi::PhysicalDriveCreateReply created;
  const grpc::Status made = public_->PhysicalDriveCreate(context().get(), create, &created);
  ASSERT_TRUE(made.ok()) << made.error_message() << log();
  ASSERT_EQ(created.pds_size(), 2);
  EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  EXPECT_EQ(created.pds(0).reqname(), nqn);
  EXPECT_EQ(created.pds(0).pd_id(), 0);
  EXPECT_NE(created.pds(0).pd_uuid(), 0u);
  EXPECT_EQ(created.pds(1).code(), 5);
  EXPECT_EQ(created.pds(1).error_message(), "Invalid GUID bogus");

  vornapi::PhysicalDriveDeleteRequest remove;
  remove.add_pd_ids(0);
  // The same id twice: the first entry deletes PD0, and the second finds it gone and becomes the
  // one failure.
  remove.add_pd_ids(0);
  vornapi::PhysicalDriveDeleteReply removed;
  ASSERT_TRUE(public_->PhysicalDriveDelete(context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.failed_pds_size(), 1);
  EXPECT_EQ(removed.failed_pds(0).code(), 5u);
  EXPECT_EQ(removed.failed_pds(0).error_message(), "PD0 not in vorna config");

  vornapi::EventListRequest span;
  span.set_endtime(std::numeric_limits<std::uint64_t>::max());
  vornapi::EventListReply events;
  ASSERT_TRUE(public_->EventList(context().get(), span, &events).ok());
  std::vector<std::uint64_t> types;
  for (const auto& event : events.event_list()) {
    // Only the create and delete events are collected, in listed order, both for pd 0.
    if (event.event_type() == 10007 || event.event_type() == 10008) {
      types.push_back(event.event_type());
      EXPECT_EQ(event.event_keys().at("pd_id"), "0");
    }
  }
  EXPECT_THAT(types, ::testing::ElementsAre(10007u, 10008u));
}

TEST_F(ServerApiTest, DriveQueriesEditAndDeviceListingsAnswerAClient) {
  // No drive has been created on the fresh root.
  vornapi::PhysicalDriveListRequest all;
  all.set_all(true);
  vornapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(public_->PhysicalDriveList(context().get(), all, &listed).ok()) << log();
  EXPECT_EQ(listed.physical_drives_size(), 0);
  vornapi::PhysicalDriveListRequest of_group;
  // Without all, the request lists group 0, which a fresh root lacks.
  const grpc::Status no_group = public_->PhysicalDriveList(context().get(), of_group, &listed);
  EXPECT_EQ(no_group.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(no_group.error_message(), "DG0 not found");
  vornapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(public_->PhysicalDriveListID(context().get(), {}, &ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 0);

  vornapi::PhysicalDriveDescribeRequest describe;
  describe.set_pd_id(3);
  vornapi::PhysicalDriveDescribeReply described;
  // Describe and edit of an unknown drive both answer NOT_FOUND, with the id in the text.
  const grpc::Status no_drive = public_->PhysicalDriveDescribe(context().get(), describe, &described);
  EXPECT_EQ(no_drive.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(no_drive.error_message(), "PD3 not found");
  vornapi::PhysicalDriveEditRequest edit;
  edit.set_pd_id(3);
  edit.set_attr("locating");
  edit.set_val("start");
  vornapi::PhysicalDriveEditReply edited;
  const grpc::Status not_edited = public_->PhysicalDriveEdit(context().get(), edit, &edited);
  EXPECT_EQ(not_edited.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(not_edited.error_message(), "PD3 not found");

  vornapi::NVMeDriveListReply nvme;
  vornapi::NVMeDriveListPathReply paths;
  vornapi::SCSIDriveListReply scsi;
  ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
  ASSERT_TRUE(public_->NVMeDriveListPath(context().get(), {}, &paths).ok());
  ASSERT_TRUE(public_->SCSIDriveList(context().get(), {}, &scsi).ok());
  // Both listings must agree: one path per NVMe drive, in the same order.
  ASSERT_EQ(paths.nvme_paths_size(), nvme.nvme_drives_size());
  for (int i = 0; i < nvme.nvme_drives_size(); ++i) {
    EXPECT_EQ(paths.nvme_paths(i), nvme.nvme_drives(i).dev_path());
  }
}

// The server of ServerApiTest with the simulated machine's control socket
// open, through which a test reads the machine's PCI configuration space.
class ServerWithControlSocketTest : public ServerApiTest {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    // As in the base SetUp, with the control-socket path added to the environment so the test can
    // reach the simulated machine.
    server_ = std::make_unique<ServerProcess>(
        root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
        std::vector<std::string>{"VORNA_SERVICE=1",
                                 "VORNA_CONTROL_SOCKET=" + socket_path().string()});
    ASSERT_EQ(wait_for_start(root_.path()), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
    private_ = vornapi::VornaAPIPrivate::NewStub(channel_);
  }
  std::filesystem::path socket_path() const { return root_.path() / "control"; }

  // The answer of the control socket to one line, without its line end.
  std::string control(const std::string& line) {
    // The answer is read until a newline arrives or the peer closes. After a failed connect or
    // send it stays empty, and only its first line is returned.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string text = line + "\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[256];
        while (answer.find('\n') == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answer.append(buffer, static_cast<size_t>(n));
        }
      }
    }
    ::close(fd);
    return answer.substr(0, answer.find('\n'));
  }

  // The (power, attention) indicator fields of a slot's Slot Control
  // (1 on, 2 blink, 3 off), as the machine holds them.
  std::pair<unsigned, unsigned> indicators(const std::string& slot) {
    // The machine answers "ok 0x..." with the two bytes read at 0x58 of the slot's configuration
    // space.
    const std::string answer = control("read pci " + slot + " 0x58 2");
    EXPECT_EQ(answer.rfind("ok 0x", 0), 0u) << answer;
    // Answers of three characters or fewer read as 0 and give (0, 0), so the EXPECT above reports
    // the bad answer instead of stoul throwing on empty text.
    const unsigned long word = answer.size() > 3 ? std::stoul(answer.substr(3), nullptr, 16) : 0;
    // Power is bits 8-9 and attention bits 6-7: word 0x0240 gives (0x0240 >> 8) & 3 = 2 and
    // (0x0240 >> 6) & 3 = 1, that is (2, 1).
    return {static_cast<unsigned>((word >> 8) & 3), static_cast<unsigned>((word >> 6) & 3)};
  }
};

TEST_F(ServerWithControlSocketTest, ALedConfigurationFromAClientLightsTheMachinesSlot) {
  // The slot of the machine's first NVMe controller.
  const std::string slot = "0000:00:03.0";
  // Read before the edit, so the later check can show the pattern was not shown already.
  const auto before = indicators(slot);

  vornapi::ConfigEditRequest edit;
  edit.set_type(vornapi::CT_LED);
  auto& led = *edit.mutable_led_conf();
  led.add_led_bdf(0x000300);
  led.add_led_domain(0);
  led.set_slot_id_offset(1);
  led.set_init_all_led(true);
  led.set_use_conf_pattern(true);
  auto& normal = (*led.mutable_pattern())[vornapi::LP_NORMAL];
  // The normal pattern is power blinking and attention on, which the indicator fields show as (2,
  // 1).
  normal.set_pwr(vornapi::LS_BLINK);
  normal.set_attn(vornapi::LS_ON);
  led.set_use_conf_addr(true);  // the PCIe encodings, given by the client
  // The client gives the register values: power 3, 1 and 2 for off, on and blink, and the same
  // values shifted left by 6 for attention, where that field sits.
  for (const auto& [state, power] :
       {std::pair{vornapi::LS_OFF, 3u}, {vornapi::LS_ON, 1u}, {vornapi::LS_BLINK, 2u}}) {
    (*led.mutable_pwr_state())[state] = power;
    (*led.mutable_attn_state())[state] = power << 6;
  }
  // If the slot already read (2, 1), the check after the edit could prove nothing.
  ASSERT_NE(before, std::make_pair(2u, 1u)) << "the machine must not show the pattern already";
  vornapi::ConfigEditReply edited;
  const grpc::Status applied = public_->ConfigEdit(context().get(), edit, &edited);
  ASSERT_TRUE(applied.ok()) << applied.error_message() << log();
  EXPECT_EQ(indicators(slot), std::make_pair(2u, 1u))
      << "every slot was lit with the new normal pattern";
  EXPECT_THAT(log(), HasSubstr("LED config set"));

  vornapi::ConfigDescribeRequest describe;
  describe.set_type(vornapi::CT_LED);
  vornapi::ConfigDescribeReply described;
  ASSERT_TRUE(public_->ConfigDescribe(context().get(), describe, &described).ok());
  // A field-by-field comparison: the stored configuration must come back exactly as sent.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(described.led_conf(), led))
      << described.led_conf().DebugString();

  // Clearing the configuration leaves the LEDs as they are.
  vornapi::ConfigDeleteRequest clear;
  clear.set_type(vornapi::CT_LED);
  vornapi::ConfigDeleteReply cleared;
  ASSERT_TRUE(public_->ConfigDelete(context().get(), clear, &cleared).ok());
  EXPECT_EQ(indicators(slot), std::make_pair(2u, 1u));
  // Once cleared, describing the LED type fails with this text.
  EXPECT_EQ(public_->ConfigDescribe(context().get(), describe, &described).error_message(),
            "LED config does not exist");

  // A client's configuration that lacks what a LED file always has: more
  // addresses than domains, value and pattern tables switched on but empty,
  // a step far longer than a cycle and a pattern without a whole tick.
  vornapi::ConfigEditRequest sparse;
  sparse.set_type(vornapi::CT_LED);
  auto& partial = *sparse.mutable_led_conf();
  partial.add_led_bdf(0x000300);
  partial.add_led_bdf(0x000400);
  partial.set_init_all_led(true);
  partial.set_use_conf_addr(true);
  partial.set_use_conf_pattern(true);
  auto* endless = (*partial.mutable_special_pattern())[vornapi::LP_LOCATE].add_pattern_steps();
  endless->set_type(vornapi::LT_PWR);
  endless->set_stat(vornapi::LS_BLINK);
  endless->set_ms(std::numeric_limits<std::uint32_t>::max());
  (*partial.mutable_special_pattern())[vornapi::LP_FAILURE].add_pattern_steps()->set_ms(100);
  const grpc::Status overlaid = public_->ConfigEdit(context().get(), sparse, &edited);
  ASSERT_TRUE(overlaid.ok()) << overlaid.error_message() << log();
  EXPECT_EQ(indicators(slot), std::make_pair(2u, 1u)) << "what the client left out stays as it was";
  // The failure pattern's only step is 100 ms, under 125 ms, so that pattern is dropped with this
  // message while the edit still succeeds.
  EXPECT_THAT(log(),
              HasSubstr("\"failure\" special pattern has no step of 125ms or more, ignored"));
  // Describe still succeeds after the sparse overlay.
  EXPECT_TRUE(public_->ConfigDescribe(context().get(), describe, &described).ok());
}

TEST_F(ServerApiTest, AListeningClientHearsOfAnotherClientsChangeUntilItCancels) {
  const auto changes = vornapi::VornaAsyncAPI::NewStub(channel_);
  std::set<int> heard;
  {
    // Opening the stream registers a listener. The server's log line confirms it before any change
    // is made, so no notice is missed.
    ChangeStreamClient listener(*changes);
    ASSERT_TRUE(wait_for_log(root_.path(), "[ResourceUpdateNotifier] Listener added.")) << log();

    // Deleting events changes no managed resource: no notice names events.
    vornapi::EventDeleteRequest purge;
    purge.set_entries(1);
    vornapi::Void purged;
    ASSERT_TRUE(public_->EventDelete(context().get(), purge, &purged).ok());

    vornapi::PhysicalDriveCreateRequest create;
    create.add_nvme_devs("nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001");
    vornapi::PhysicalDriveCreateReply created;
    ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), create, &created).ok()) << log();
    ASSERT_EQ(created.pds_size(), 1);
    ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();

    // Pushed within about a second; the bound here is only against a hang.
    const std::set<int> saved = {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD,
                                 vornapi::VORNA_CC};
    // Notices can arrive over several messages. Each round waits up to 100 ms for one more and
    // rebuilds the set from all received, until it covers every expected kind or 20 s pass.
    const auto end = std::chrono::steady_clock::now() + 20s;
    ChangeStreamClient::Notices notices;
    while (!std::includes(heard.begin(), heard.end(), saved.begin(), saved.end()) &&
           std::chrono::steady_clock::now() < end) {
      notices = listener.wait_for_notices(notices.size() + 1, 100ms);
      heard.clear();
      for (const auto& notice : notices) heard.insert(notice.begin(), notice.end());
    }
    EXPECT_THAT(heard, ::testing::IsSupersetOf(saved)) << log();
    EXPECT_FALSE(heard.contains(vornapi::VORNA_ET));

    // Cancelling from the client ends the stream as CANCELLED, and the server logs the listener's
    // removal.
    listener.Cancel();
    const auto ended = listener.wait_done(20s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(wait_for_log(root_.path(), "[ResourceUpdateNotifier] Listener removed.")) << log();
  }

  // A stream still open does not hold the stop up: the server ends it.
  ChangeStreamClient open(*changes);
  // Counts "Listener added." in the whole log: the first stream's line plus this one make 2.
  const auto attached = [&] {
    const std::string text = log();
    size_t count = 0;
    for (size_t at = text.find("Listener added."); at != std::string::npos;
         at = text.find("Listener added.", at + 1)) {
      ++count;
    }
    return count;
  };
  // Polls every 20 ms for up to 20 s until the second listener is attached.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       attached() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(attached(), 2u) << log();
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << log();
  // The server's exit ends the still-open stream with a non-OK status, and the async service's
  // deletion is logged.
  const auto ended = open.wait_done(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->ok());
  EXPECT_THAT(log(), HasSubstr("Asynchronous API service deleted"));
}

TEST_F(ServerApiTest, TheSnapshotShowsAClaimedDriveByItsUuid) {
  const std::string nqn = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
  vornapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(nqn);
  vornapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), create, &created).ok()) << log();
  ASSERT_EQ(created.pds_size(), 1);
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();

  auto async = vornapi::VornaAsyncAPI::NewStub(channel_);
  vornapi::ManagedResourcesInfo info;
  // ManagedResources returns the whole managed state in one message.
  const grpc::Status status = async->ManagedResources(context().get(), {}, &info);
  ASSERT_TRUE(status.ok()) << status.error_message() << log();
  ASSERT_EQ(info.pds_size(), 1);
  const vornapi::PhysicalDrive& drive = info.pds(0);
  EXPECT_EQ(drive.uuid(), created.pds(0).pd_uuid());
  EXPECT_EQ(drive.guid(), nqn);
  EXPECT_EQ(drive.pd_id(), 0);
  // A drive in no group has no group uuid, an unknown group state, a rebuild end at the maximum
  // and rebuilding group -1.
  EXPECT_EQ(drive.dg_uuid(), 0u);
  EXPECT_EQ(drive.dg_state(), vornapi::DGS_UNKNOWN);
  EXPECT_EQ(drive.rebuild_end_pos(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(drive.rebuilding_dg_id(), -1);
  EXPECT_EQ(drive.rebuilding_dg_uuid(), 0u);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  EXPECT_EQ(info.cxs_size() + info.ets_size() + info.rts_size(), 0);
  // cc_info holds exactly one task, which is not running.
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
}

TEST_F(ServerApiTest, AClientCreatesListsAndDeletesVirtualDrivesOfAGroup) {
  // Two drives claimed through the API, then a RAID1 group over them laid out
  // in the stored configuration while the server is down.
  const std::vector<std::string> nqns = {"nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001",
                                         "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000002"};
  vornapi::PhysicalDriveCreateRequest claim;
  for (const auto& nqn : nqns) claim.add_nvme_devs(nqn);
  vornapi::PhysicalDriveCreateReply claimed;
  ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
  ASSERT_EQ(claimed.pds_size(), 2);
  for (const auto& pd : claimed.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
  // The server is stopped so that the configuration file can be edited without the server writing
  // over it.
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << log();

  const auto conf = root_.path() / "Program Files" / "Brindlemoor" / "conf" / "vorna.conf";
  vornapi::VornaConfig stored;
  // vorna.conf holds the serialized VornaConfig message.
  ASSERT_TRUE(stored.ParseFromString(read_all(conf)));
  auto& group = (*stored.mutable_dg_map())[0];
  group.set_dg_id(0);
  group.set_mode(vornapi::DGM_RAID1);
  // Group 0 gets 8000 blocks, all free.
  group.set_block_num(8000);
  group.set_free_block_num(8000);
  group.set_sync_pos(~std::uint64_t{0});
  group.set_rebuild_speed(vornapi::RBS_HIGH);
  group.set_uuid(0x4700);
  for (auto& [pd_id, drive] : *stored.mutable_pd_map_v3()) {
    (*group.mutable_physical_drives_map())[pd_id] = drive.guid();
    // Each claimed drive joins group 0 under its pd_id, with its GUID in the group's map.
    drive.set_dg_id(0);
    // The copy on the drives predates the edit: no check against it.
    drive.set_flags(drive.flags() | vornapi::PDF_USED | vornapi::PDF_NO_METADATA);
  }
  {
    // trunc replaces the whole file, and closing the scope flushes it before the new server reads
    // it.
    std::ofstream out(conf, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(stored.SerializeToOstream(&out));
  }
  server_ = std::make_unique<ServerProcess>(
      root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
      std::vector<std::string>{"VORNA_SERVICE=1"});
  // The first call waits for the new process to accept connections.
  auto ready = context();
  ready->set_wait_for_ready(true);
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(ready.get(), {}, &status).ok()) << log();
  ASSERT_TRUE(status.service_ready()) << log();

  vornapi::VirtualDriveCreateRequest create;
  create.set_dg_id(0);
  vornapi::VirtualDriveCreateReply created;
  // Without a size, the request is refused as RESOURCE_EXHAUSTED with this text.
  const grpc::Status empty = public_->VirtualDriveCreate(context().get(), create, &created);
  EXPECT_EQ(empty.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(empty.error_message(), "DG0: No enough size, free = 0");
  create.set_size(10000);
  ASSERT_TRUE(public_->VirtualDriveCreate(context().get(), create, &created).ok()) << log();
  EXPECT_EQ(created.vd_id(), 0);
  vornapi::ExtendedVirtualDriveCreateRequest extended;
  extended.set_dg_id(0);
  // all_size takes the rest of the group: 8000 - 3 = 7997 blocks, as the listing checks.
  extended.set_all_size(true);
  extended.set_force_clean(true);
  vornapi::ExtendedVirtualDriveCreateReply extended_reply;
  ASSERT_TRUE(
      private_->ExtendedVirtualDriveCreate(context().get(), extended, &extended_reply).ok());
  EXPECT_EQ(extended_reply.vd_id(), 1);
  // Each virtual drive gets its own uuid.
  EXPECT_NE(extended_reply.vd_uuid(), created.vd_uuid());

  vornapi::VirtualDriveListRequest list;
  list.set_all(true);
  vornapi::VirtualDriveListReply listed;
  ASSERT_TRUE(public_->VirtualDriveList(context().get(), list, &listed).ok());
  ASSERT_EQ(listed.virtual_drives_size(), 2);
  EXPECT_EQ(listed.virtual_drives(0).block_num(), 3u);  // 10000 bytes in whole blocks
  EXPECT_EQ(listed.virtual_drives(1).block_num(), 8000u - 3u);
  EXPECT_EQ(listed.virtual_drives(1).uuid(), extended_reply.vd_uuid());
  vornapi::VirtualDriveDescribeRequest describe;
  describe.set_dg_id(0);
  describe.set_vd_id(1);
  vornapi::VirtualDriveDescribeReply described;
  ASSERT_TRUE(public_->VirtualDriveDescribe(context().get(), describe, &described).ok());
  EXPECT_EQ(described.virtual_drive().model(), "SER0001");
  EXPECT_EQ(described.virtual_drive().state(), vornapi::DGS_OPTIMAL);
  vornapi::VirtualDriveListIDRequest of_group;
  vornapi::VirtualDriveListIDReply ids;
  // An empty request lists the drive ids of group 0.
  ASSERT_TRUE(public_->VirtualDriveListID(context().get(), of_group, &ids).ok());
  EXPECT_THAT(ids.vd_ids(), ::testing::ElementsAre(0u, 1u));

  vornapi::VirtualDriveEditRequest edit;
  edit.set_dg_id(0);
  edit.set_vd_id(0);
  edit.set_attr("stripecache");
  edit.set_value("none");
  vornapi::VirtualDriveEditReply edited;
  // Editing the stripe cache of a drive that has none answers NOT_FOUND.
  const grpc::Status no_cache = public_->VirtualDriveEdit(context().get(), edit, &edited);
  EXPECT_EQ(no_cache.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(no_cache.error_message(), "No stripe cache configured");

  vornapi::VirtualDriveDeleteRequest remove;
  remove.set_dg_id(0);
  remove.add_vd_ids(0);
  // Both drives in one request. VD0 fails with code 9 because VD1 is the last drive; VD1 is
  // deleted, so only one 30003 event follows.
  remove.add_vd_ids(1);
  vornapi::VirtualDriveDeleteReply removed;
  ASSERT_TRUE(public_->VirtualDriveDelete(context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.failed_vds_size(), 1);
  EXPECT_EQ(removed.failed_vds(0).id(), 0u);
  EXPECT_EQ(removed.failed_vds(0).code(), 9u);
  EXPECT_EQ(removed.failed_vds(0).error_message(), "Need to delete from last VD1");

  vornapi::EventListRequest span;
  span.set_endtime(std::numeric_limits<std::uint64_t>::max());
  vornapi::EventListReply events;
  ASSERT_TRUE(public_->EventList(context().get(), span, &events).ok());
  std::vector<std::string> vd_events;
  for (const auto& event : events.event_list()) {
    // Keeps the creation and deletion events, each shown as type and group/drive.
    if (event.event_type() != 30002 && event.event_type() != 30003) continue;
    vd_events.push_back(std::to_string(event.event_type()) + " " +
                        event.event_keys().at("dg_id") + "/" + event.event_keys().at("vd_id"));
  }
  EXPECT_THAT(vd_events, ::testing::ElementsAre("30002 0/0", "30002 0/1", "30003 0/1"));
}

TEST_F(ServerApiTest, AClientBuildsARaid5GroupFromFourDrivesAndDeletesIt) {
  vornapi::NVMeDriveListReply nvme;
  ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
  // Needs at least four NVMe drives on the machine to claim.
  ASSERT_GE(nvme.nvme_drives_size(), 4);
  vornapi::PhysicalDriveCreateRequest claim;
  for (int i = 0; i < 4; ++i) claim.add_nvme_devs(nvme.nvme_drives(i).nqn());
  vornapi::PhysicalDriveCreateReply claimed;
  ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
  ASSERT_EQ(claimed.pds_size(), 4);
  std::vector<std::uint32_t> pd_ids;
  for (const auto& pd : claimed.pds()) {
    ASSERT_EQ(pd.code(), 0) << pd.error_message();
    pd_ids.push_back(static_cast<std::uint32_t>(pd.pd_id()));
  }

  vornapi::DriveGroupCreateRequest create;
  for (const std::uint32_t id : pd_ids) create.add_pd_ids(id);
  create.set_mode(vornapi::DGM_RAID5);
  create.set_init_type(vornapi::DGIT_FORCE_CLEAN);
  vornapi::DriveGroupCreateReply created;
  // With a force-clean init the new group is optimal at once, as the describe below checks.
  const grpc::Status made = public_->DriveGroupCreate(context().get(), create, &created);
  ASSERT_TRUE(made.ok()) << made.error_message() << log();
  EXPECT_EQ(created.dg_id(), 0);
  EXPECT_NE(created.dg_uuid(), 0u);
  vornapi::DriveGroupCreateReply again;
  // The same drives again: they already belong to group 0, so the request fails and names their
  // online state.
  const grpc::Status reused = public_->DriveGroupCreate(context().get(), create, &again);
  EXPECT_EQ(reused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(reused.error_message(), HasSubstr(" not in valid state: online"));

  vornapi::DriveGroupDescribeRequest describe;
  vornapi::DriveGroupDescribeReply described;
  // An empty describe request gives group 0.
  ASSERT_TRUE(public_->DriveGroupDescribe(context().get(), describe, &described).ok());
  const vornapi::DriveGroupInfo& info = described.drive_group();
  EXPECT_EQ(info.mode(), vornapi::DGM_RAID5);
  EXPECT_EQ(info.state(), vornapi::DGS_OPTIMAL);
  // The member ids come back in the order given at creation.
  EXPECT_EQ(std::vector<std::uint32_t>(info.pd_ids().begin(), info.pd_ids().end()), pd_ids);
  // The head stripe: one block on each of the three data members.
  EXPECT_EQ(info.used_block_num(), 3u);
  EXPECT_EQ(info.free_block_num(), info.block_num() - 3);
  EXPECT_EQ(info.uuid(), created.dg_uuid());
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  vornapi::DriveGroupListRequest all;
  all.set_all(true);
  vornapi::DriveGroupListReply listed;
  ASSERT_TRUE(public_->DriveGroupList(context().get(), all, &listed).ok());
  ASSERT_EQ(listed.drive_groups_size(), 1);
  EXPECT_EQ(listed.drive_groups(0).block_num(), info.block_num());
  EXPECT_EQ(listed.drive_groups(0).pd_ids_size(), 4);
  vornapi::DriveGroupEditRequest edit;
  edit.set_attr("rebuild_speed");
  // The value "Low" is accepted with its capital letter.
  edit.set_val("Low");
  vornapi::DriveGroupEditReply edited;
  EXPECT_TRUE(public_->DriveGroupEdit(context().get(), edit, &edited).ok());

  vornapi::DriveGroupDeleteRequest remove;
  remove.add_dg_ids(0);
  // Group 3 does not exist: only it fails, with code 5, while group 0 is deleted.
  remove.add_dg_ids(3);
  vornapi::DriveGroupDeleteReply removed;
  ASSERT_TRUE(public_->DriveGroupDelete(context().get(), remove, &removed).ok()) << log();
  ASSERT_EQ(removed.failed_dgs_size(), 1);
  EXPECT_EQ(removed.failed_dgs(0).id(), 3u);
  EXPECT_EQ(removed.failed_dgs(0).code(), 5u);
  EXPECT_EQ(removed.failed_dgs(0).error_message(), "DG3 not found");
  vornapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(public_->DriveGroupListID(context().get(), {}, &ids).ok());
  EXPECT_EQ(ids.dg_ids_size(), 0);
  vornapi::PhysicalDriveListRequest drives;
  drives.set_all(true);
  vornapi::PhysicalDriveListReply free;
  ASSERT_TRUE(public_->PhysicalDriveList(context().get(), drives, &free).ok());
  ASSERT_EQ(free.physical_drives_size(), 4);
  // Released drives are unconfigured-good and belong to no group (-1).
  for (const auto& pd : free.physical_drives()) {
    EXPECT_EQ(pd.state(), vornapi::PDS_UNCONFIGURED_GOOD) << pd.pd_id();
    EXPECT_EQ(pd.dg_id(), -1);
  }

  vornapi::EventListRequest span;
  span.set_endtime(std::numeric_limits<std::uint64_t>::max());
  vornapi::EventListReply events;
  ASSERT_TRUE(public_->EventList(context().get(), span, &events).ok());
  std::vector<std::uint64_t> types;
  for (const auto& event : events.event_list()) {
    // The group's create and delete events, 20009 then 20010, both with dg_id 0.
    if (event.event_type() == 20009 || event.event_type() == 20010) {
      types.push_back(event.event_type());
      EXPECT_EQ(event.event_keys().at("dg_id"), "0");
    }
  }
  EXPECT_THAT(types, ::testing::ElementsAre(20009u, 20010u));
}

TEST(DefaultPort, ATakenPortEndsTheRunWithAnErrorInsteadOfWaitingOnNothing) {
  // As a service, on a port chosen for it.
  {
    TempDir root;
    const int port = free_port();
    // The holder occupies the port, so the server's listen fails.
    PortHolder holder(port);
    ASSERT_TRUE(holder.held());
    ServerProcess server(root.path(), {"-p", std::to_string(port)}, {"VORNA_SERVICE=1"});
    // Waits up to 30 s: the server must exit instead of running on without an API.
    EXPECT_NE(server.wait(30s), ServerProcess::kRunning);
    const std::string log = read_all(log_of(root.path()));
    EXPECT_THAT(log, HasSubstr("Failed to start the API server on 127.0.0.1:" +
                               std::to_string(port)));
    // The failed start must never have logged listening.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Server listening on")));
    // The start-up undid what it had built.
    EXPECT_THAT(log, HasSubstr("Kernel driver handle released"));
  }
  // In the console, on the default port, which is taken either way: by us,
  // or already by someone else (outside a network of the test's own).
  {
    TempDir root;
    // 50056 is the fallback port named in the service test's messages.
    PortHolder holder(50056);
    // Inside its own network nothing else can hold the port, so the holder must have it; outside
    // it, either the holder or another server does.
    if (in_own_network()) ASSERT_TRUE(holder.held());
    ServerProcess server(root.path(), {"debug"}, {});
    const int exit_code = server.wait(30s);
    EXPECT_NE(exit_code, ServerProcess::kRunning);
    // Unlike the service run, the console run ends with a non-zero code.
    EXPECT_NE(exit_code, 0);
    EXPECT_THAT(read_all(log_of(root.path())),
                HasSubstr("Failed to start the API server on 127.0.0.1:50056"));
  }
}

// A server restored over a RAID5 group of the default machine's nvme0 to
// nvme2, with the machine's control socket to pull and push devices.
class ServerHotPlugTest : public ServerApiTest {
 protected:
  // Size of the laid-out group in blocks.
  static constexpr std::uint64_t kGroupBlocks = 8000;

  // Controller n gets serial digit n + 1, so nqn(1) ends in ...0002.
  static std::string nqn(int controller) {
    return "nqn.2023-06.dev.vornasim:nvme:VSN000000000000000" + std::to_string(controller + 1);
  }

  void SetUp() override {
    // The group must be on disk before the server starts, so the server finds it at start-up.
    ASSERT_NO_FATAL_FAILURE(lay_out_raid5());
    port_ = free_port();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<ServerProcess>(
        root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
        std::vector<std::string>{"VORNA_SERVICE=1",
                                 "VORNA_CONTROL_SOCKET=" + socket_path().string()});
    ASSERT_EQ(wait_for_start(root_.path()), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
    private_ = vornapi::VornaAPIPrivate::NewStub(channel_);
    // Waits until the server lists all three members.
    ASSERT_TRUE(eventually([&] { return drives().size() == 3; })) << log();
  }

  std::filesystem::path socket_path() const { return root_.path() / "control.sock"; }

  // What a previous run would have left: the group in the configuration file
  // and the configuration's copy in the metadata of each member.
  void lay_out_raid5() {
    // Captures the logging of the in-process setup, keeping it out of the test output.
    LogCapture quiet;
    ProcessCleanerScope cleaner;
    // The machine is built on the same root, so the server process later sees the same devices and
    // files.
    const auto machine = make_machine(root_.path());
    const VornaHandlePtr handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    VornaConfig& config = *VornaConfig::GetInstance();
    auto& group = (*config.message().mutable_dg_map())[0];
    group.set_dg_id(0);
    group.set_mode(vornapi::DGM_RAID5);
    group.set_block_num(kGroupBlocks);
    group.set_free_block_num(kGroupBlocks);
    group.set_sync_pos(kSyncComplete);
    group.set_rebuild_speed(vornapi::RBS_HIGH);
    group.set_init_type(vornapi::DGIT_BACKGROUND);
    group.set_uuid(0x4700);
    for (int pd_id = 0; pd_id < 3; ++pd_id) {
      // AddPhysicalDrive must give back the pd_id it was asked for, 0 to 2.
      ASSERT_EQ(config.AddPhysicalDrive(nqn(pd_id), vornapi::PDT_NVME_PCI, vornapi::PDF_USED, pd_id,
                                        2000, 0, 0),
                pd_id);
      (*config.message().mutable_pd_map_v3())[pd_id].set_dg_id(0);
      (*group.mutable_physical_drives_map())[pd_id] = nqn(pd_id);
    }
    DriveServices services;
    services.handle = handle;
    services.led_manager = VornaLedManager::GetInstance(handle);
    PhysicalDriveMap drives;
    for (const auto& [pd_id, entry] : config.message().pd_map_v3()) {
      PhysicalDrivePtr drive = create_physical_drive(services, entry);
      // Each member must be present, not missing; a failure names its GUID.
      ASSERT_TRUE(drive && drive->state() != vornapi::PDS_MISSING) << entry.guid();
      drives[entry.guid()] = std::move(drive);
    }
    // Save gets the drives so that the configuration's copy reaches each member's metadata, as the
    // comment above says.
    ASSERT_EQ(config.Save(&drives), 0);
    // The drives are released before cleaner.run() clears what remains.
    drives.clear();
    cleaner.run();
  }

  // One line to the machine's control socket; its answer.
  std::string control(const std::string& line) {
    // Reads one byte at a time up to the newline or the close; a failed connect leaves the answer
    // empty.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string sent = line + "\n";
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    }
    ::close(fd);
    return answer;
  }

  // Keyed by pd_id. A failed call gives an empty map, so the polling conditions treat it as "not
  // yet".
  std::map<std::int32_t, vornapi::PhysicalDriveInfo> drives() {
    vornapi::PhysicalDriveListRequest all;
    all.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    std::map<std::int32_t, vornapi::PhysicalDriveInfo> out;
    if (!public_->PhysicalDriveList(context().get(), all, &listed).ok()) return out;
    for (const auto& pd : listed.physical_drives()) out[pd.pd_id()] = pd;
    return out;
  }
  // The NQNs of the NVMe drives that the inbox driver holds.
  std::set<std::string> free_nvme() {
    vornapi::NVMeDriveListReply listed;
    std::set<std::string> out;
    if (!public_->NVMeDriveList(context().get(), {}, &listed).ok()) return out;
    for (const auto& drive : listed.nvme_drives()) out.insert(drive.nqn());
    return out;
  }
  // The keys of the events of `code`, in the order recorded.
  std::vector<std::map<std::string, std::string>> events(std::uint64_t code) {
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply listed;
    std::vector<std::map<std::string, std::string>> out;
    EXPECT_TRUE(public_->EventList(context().get(), span, &listed).ok());
    for (const auto& event : listed.event_list()) {
      if (event.event_type() != code) continue;
      out.emplace_back(event.event_keys().begin(), event.event_keys().end());
    }
    return out;
  }
  // Polls every 50 ms for up to 20 s and returns whether the condition became true in time.
  template <typename Condition>
  static bool eventually(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sets a drive's marker attribute, such as "offline".
  grpc::Status mark(std::int32_t pd_id, const std::string& marker) {
    vornapi::PhysicalDriveEditRequest edit;
    edit.set_pd_id(pd_id);
    edit.set_attr("marker");
    edit.set_val(marker);
    vornapi::PhysicalDriveEditReply edited;
    return public_->PhysicalDriveEdit(context().get(), edit, &edited);
  }
  grpc::Status replace(std::int32_t old_pd_id, const std::string& dev) {
    vornapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(old_pd_id);
    request.set_new_dev(dev);
    vornapi::PhysicalDriveReplaceReply reply;
    return public_->PhysicalDriveReplace(context().get(), request, &reply);
  }
};

using Keys = std::map<std::string, std::string>;

TEST_F(ServerHotPlugTest, AMemberPulledOutIsMissingAndPushedBackIsRebuilt) {
  auto listed = drives();
  for (const auto& [pd_id, pd] : listed) {
    EXPECT_EQ(pd.state(), vornapi::PDS_ONLINE) << pd_id;
    EXPECT_EQ(pd.dg_state(), vornapi::DGS_OPTIMAL) << pd_id;
  }

  // The machine answers "ok"; the server then sees the member go missing, the group degrade, and
  // one 10010 event with no 10009.
  ASSERT_EQ(control("unplug nvme1"), "ok");
  ASSERT_TRUE(eventually([&] { return drives()[1].state() == vornapi::PDS_MISSING; })) << log();
  listed = drives();
  EXPECT_EQ(listed[1].dg_state(), vornapi::DGS_DEGRADED);
  EXPECT_EQ(listed[0].state(), vornapi::PDS_ONLINE);
  EXPECT_EQ(events(10010), (std::vector<Keys>{{{"pd_id", "1"}}}));
  EXPECT_TRUE(events(10009).empty());

  // Plugged back, the member is rebuilt and the group is in recovery; one 10009 follows, and 10010
  // stays at one.
  ASSERT_EQ(control("plug nvme1"), "ok");
  ASSERT_TRUE(eventually([&] { return drives()[1].state() == vornapi::PDS_REBUILD; })) << log();
  EXPECT_EQ(drives()[1].dg_state(), vornapi::DGS_RECOVERY);
  EXPECT_EQ(events(10009), (std::vector<Keys>{{{"pd_id", "1"}}}));
  EXPECT_EQ(events(10010).size(), 1u);
}

TEST_F(ServerHotPlugTest, AnUnknownControllerReportedByTheDriverIsGivenBack) {
  const std::set<std::string> free_before = free_nvme();
  ASSERT_EQ(free_before.size(), 1u) << log();  // nvme3
  const std::string spare = *free_before.begin();

  // Claimed, pulled out and deleted while out: the kernel driver keeps it.
  vornapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(spare);
  vornapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), create, &created).ok());
  ASSERT_EQ(created.pds_size(), 1);
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  const std::int32_t pd_id = created.pds(0).pd_id();
  // Unplugged, the claimed drive goes missing, and deleting it while out leaves the controller
  // with the kernel driver.
  ASSERT_EQ(control("unplug nvme3"), "ok");
  ASSERT_TRUE(eventually([&] { return drives()[pd_id].state() == vornapi::PDS_MISSING; }));
  vornapi::PhysicalDriveDeleteRequest remove;
  remove.add_pd_ids(static_cast<std::uint32_t>(pd_id));
  vornapi::PhysicalDriveDeleteReply removed;
  ASSERT_TRUE(public_->PhysicalDriveDelete(context().get(), remove, &removed).ok());
  ASSERT_EQ(removed.failed_pds_size(), 0);

  // Back in, the driver reports it; the server owns no drive by that name
  // and hands the controller back to the inbox driver.
  ASSERT_EQ(control("plug nvme3"), "ok");
  // The server owns no drive by that NQN and gives the controller back, so it is listed free again
  // while the drive count stays 3.
  EXPECT_TRUE(eventually([&] { return free_nvme().contains(spare); })) << log();
  EXPECT_EQ(drives().size(), 3u);
  // The same report by hand, for a name nobody has: nothing changes.
  EXPECT_EQ(control("driver_event 0 nqn.2023-06.dev.vornasim:nobody at all"), "ok");
  // The hand-made report is logged with its code and name but changes neither the drives nor the
  // free list.
  EXPECT_TRUE(
      wait_for_log(root_.path(), "vorna event 0 nqn nqn.2023-06.dev.vornasim:nobody at all"));
  EXPECT_EQ(drives().size(), 3u);
  EXPECT_TRUE(free_nvme().contains(spare));
}

TEST_F(ServerHotPlugTest, AClientReplacesAnOfflineMember) {
  const std::set<std::string> free_before = free_nvme();
  ASSERT_EQ(free_before.size(), 1u) << log();
  const std::string spare = *free_before.begin();
  const std::uint64_t old_uuid = drives()[1].uuid();

  // An online member cannot be replaced.
  const grpc::Status online = replace(1, spare);
  EXPECT_EQ(online.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(online.error_message(), "PD1 not in FAILED|OFFLINE|MISSING state");

  // Marked offline it can be; the device name's trailing newline is stripped, since the new guid
  // equals spare.
  ASSERT_TRUE(mark(1, "offline").ok());
  const grpc::Status replaced = replace(1, spare + "\n");
  ASSERT_TRUE(replaced.ok()) << replaced.error_message() << log();
  auto listed = drives();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].guid(), spare);
  // The member keeps its old uuid while the new device rebuilds and the group recovers.
  EXPECT_EQ(listed[1].uuid(), old_uuid);
  EXPECT_EQ(listed[1].state(), vornapi::PDS_REBUILD);
  EXPECT_EQ(listed[1].dg_state(), vornapi::DGS_RECOVERY);
  // One delete event and one create event, both for pd 1.
  EXPECT_EQ(events(10008), (std::vector<Keys>{{{"pd_id", "1"}}}));
  EXPECT_EQ(events(10007), (std::vector<Keys>{{{"pd_id", "1"}}}));
  // The old controller is back with the inbox driver, the new one is taken.
  EXPECT_EQ(free_nvme(), (std::set<std::string>{nqn(1)}));
}

}  // namespace
}  // namespace vorna
