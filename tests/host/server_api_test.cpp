// The real executable serving its management API on loopback: what a client
// sees of a fresh server, how it stops and how it fails to start.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/server_process.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/api/proto/vornaapi_private_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"
#include "vornaserver/config/version.h"
#include "vornaserver/core/service_constants.h"

namespace vorna {
namespace {

using namespace test;
using ::testing::HasSubstr;

// The length-delimited fields of a serialised message, by field number.
std::vector<std::pair<int, std::string>> wire_fields(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> fields;
  size_t at = 0;
  auto varint = [&](std::uint64_t& value) {
    value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  std::uint64_t key = 0;
  while (at < bytes.size() && varint(key)) {
    std::uint64_t value = 0;
    if ((key & 7) == 0) {
      if (!varint(value)) break;
    } else if ((key & 7) == 2) {
      if (!varint(value) || value > bytes.size() - at) break;
      fields.emplace_back(static_cast<int>(key >> 3), bytes.substr(at, value));
      at += value;
    } else {
      break;  // no other wire type occurs in the answers read here
    }
  }
  return fields;
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string text;
  if (!buffer.Dump(&slices).ok()) return text;
  for (const auto& slice : slices) {
    text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return text;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A server of its own on a fresh root, reached as a client reaches it.
class ServerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    server_ = std::make_unique<ServerProcess>(
        root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
        std::vector<std::string>{"VORNA_SERVICE=1"});
    ASSERT_EQ(wait_for_start(root_.path()), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
    private_ = vornapi::VornaAPIPrivate::NewStub(channel_);
  }

  std::string log() const { return read_all(log_of(root_.path())); }

  // Every call is bounded, so a hung server fails the test instead of it.
  std::unique_ptr<grpc::ClientContext> context() {
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + 10s);
    return made;
  }

  TempDir root_;
  int port_ = 0;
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
  if (!status.service_ready()) {
    EXPECT_TRUE(listed.error_code() == grpc::StatusCode::UNAVAILABLE ||
                listed.error_code() == grpc::StatusCode::UNIMPLEMENTED)
        << listed.error_code() << " " << listed.error_message();
  }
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
  ASSERT_TRUE(status.service_ready()) << log();
  EXPECT_FALSE(status.subscription_enabled());

  // Two events in the server's table, written as another process would.
  {
    const auto file = root_.path() / "Program Files" / "Brindlemoor" / "conf" / "event.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                           "event_keys) VALUES (100, 10, 0, 10007, '{\"pd_id\":\"1\"}'), "
                           "(200, 30, 0, 10001, '{\"pd_id\":\"1\"}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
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
  purge.set_entries(1);
  vornapi::Void purged;
  ASSERT_TRUE(public_->EventDelete(context().get(), purge, &purged).ok());
  EXPECT_THAT(listed_epochs(), ::testing::ElementsAre(200u));

  vornapi::EventJsonReply catalogue;
  ASSERT_TRUE(public_->EventJson(context().get(), {}, &catalogue).ok());
  ASSERT_TRUE(catalogue.eventjson_map().contains("bm.raid.pd.created"));
  EXPECT_EQ(catalogue.eventjson_map().at("bm.raid.pd.created").code(), 10007u);

  vornapi::TestReply counters;
  EXPECT_TRUE(private_->Test(context().get(), {}, &counters).ok());
  vornapi::ExtendedVersionReply driver_version;
  EXPECT_TRUE(private_->ExtendedVersion(context().get(), {}, &driver_version).ok());
  EXPECT_FALSE(driver_version.kmod_version().empty());

  vornapi::Void none;
  ASSERT_TRUE(public_->SubscriptionEnable(context().get(), none, &none).ok());
  ASSERT_TRUE(public_->ServiceStatus(context().get(), {}, &status).ok());
  EXPECT_TRUE(status.subscription_enabled());
  EXPECT_THAT(log(), HasSubstr("Subscription: enabled"));
}

TEST_F(ServerApiTest, ReflectionListsTheServicesAndHealthSaysServing) {
  // Reflection: a list_services request (field 7) on the bidirectional stream.
  auto reflect = context();
  auto stream = std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel_.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING),
          reflect.get()));
  ASSERT_TRUE(stream->Write(to_buffer(std::string("\x3a\x01*", 3))));
  stream->WritesDone();
  grpc::ByteBuffer answer;
  ASSERT_TRUE(stream->Read(&answer));
  std::set<std::string> services;
  for (const auto& [number, list] : wire_fields(to_string(answer))) {
    if (number != 6) continue;  // list_services_response
    for (const auto& [entry_number, entry] : wire_fields(list)) {
      for (const auto& [name_number, name] : wire_fields(entry)) {
        if (entry_number == 1 && name_number == 1) services.insert(name);
      }
    }
  }
  while (stream->Read(&answer)) {
  }
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_THAT(services, ::testing::IsSupersetOf<std::string>(
                            {"vornapi.VornaAPIPublic", "vornapi.VornaAPIPrivate",
                             "grpc.health.v1.Health",
                             "grpc.reflection.v1alpha.ServerReflection"}));

  // Health of the whole server: an empty request; status 1 is SERVING.
  grpc::ByteBuffer health;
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
  ASSERT_TRUE(public_->Ping(context().get(), {}, &pong).ok());

  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(), 0) << log();

  // The API goes first, then device events, then the service object, and the
  // driver handle last: nothing reaches the service core while it stops.
  const std::string text = log();
  const char* order[] = {"Shutting down...",          "API server deleted",
                         "Device notifications unregistered", "Service object stopped",
                         "Service object released",   "Kernel driver handle released"};
  size_t previous = 0;
  for (const char* step : order) {
    SCOPED_TRACE(step);
    const size_t at = text.find(step, previous);
    ASSERT_NE(at, std::string::npos) << text;
    previous = at;
  }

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

  server_ = std::make_unique<ServerProcess>(
      root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
      std::vector<std::string>{"VORNA_SERVICE=1"});
  // The channel reconnects by itself; waiting for it is bounded by the call.
  auto again = context();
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
  const grpc::Status stored = public_->ConfigEdit(context().get(), edit, &edited);
  ASSERT_TRUE(stored.ok()) << stored.error_message() << log();

  vornapi::ConfigDescribeRequest describe;
  describe.set_type(vornapi::CT_SED);
  vornapi::ConfigDescribeReply described;
  ASSERT_TRUE(public_->ConfigDescribe(context().get(), describe, &described).ok());
  ASSERT_EQ(described.sed_reply().guids_size(), 1);
  EXPECT_EQ(described.sed_reply().guids(0), "drive-guid-1");
  EXPECT_THAT(described.SerializeAsString(), ::testing::Not(HasSubstr("top-secret-key")));

  // A type the server does not keep is refused by number.
  describe.set_type(vornapi::CT_VORNA);
  const grpc::Status unknown = public_->ConfigDescribe(context().get(), describe, &described);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "Unknown config type: 2");
}

TEST_F(ServerApiTest, AClientClaimsADriveAndGivesItBack) {
  const std::string nqn = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
  vornapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(nqn + "\n");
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
  const grpc::Status no_group = public_->PhysicalDriveList(context().get(), of_group, &listed);
  EXPECT_EQ(no_group.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(no_group.error_message(), "DG0 not found");
  vornapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(public_->PhysicalDriveListID(context().get(), {}, &ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 0);

  vornapi::PhysicalDriveDescribeRequest describe;
  describe.set_pd_id(3);
  vornapi::PhysicalDriveDescribeReply described;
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
  ASSERT_EQ(paths.nvme_paths_size(), nvme.nvme_drives_size());
  for (int i = 0; i < nvme.nvme_drives_size(); ++i) {
    EXPECT_EQ(paths.nvme_paths(i), nvme.nvme_drives(i).dev_path());
  }
}

TEST_F(ServerApiTest, AClientBuildsARaid5GroupFromFourDrivesAndDeletesIt) {
  vornapi::NVMeDriveListReply nvme;
  ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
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
  const grpc::Status made = public_->DriveGroupCreate(context().get(), create, &created);
  ASSERT_TRUE(made.ok()) << made.error_message() << log();
  EXPECT_EQ(created.dg_id(), 0);
  EXPECT_NE(created.dg_uuid(), 0u);
  vornapi::DriveGroupCreateReply again;
  const grpc::Status reused = public_->DriveGroupCreate(context().get(), create, &again);
  EXPECT_EQ(reused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(reused.error_message(), HasSubstr(" not in valid state: online"));

  vornapi::DriveGroupDescribeRequest describe;
  vornapi::DriveGroupDescribeReply described;
  ASSERT_TRUE(public_->DriveGroupDescribe(context().get(), describe, &described).ok());
  const vornapi::DriveGroupInfo& info = described.drive_group();
  EXPECT_EQ(info.mode(), vornapi::DGM_RAID5);
  EXPECT_EQ(info.state(), vornapi::DGS_OPTIMAL);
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
  edit.set_val("Low");
  vornapi::DriveGroupEditReply edited;
  EXPECT_TRUE(public_->DriveGroupEdit(context().get(), edit, &edited).ok());

  vornapi::DriveGroupDeleteRequest remove;
  remove.add_dg_ids(0);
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
    if (event.event_type() == 20009 || event.event_type() == 20010) {
      types.push_back(event.event_type());
      EXPECT_EQ(event.event_keys().at("dg_id"), "0");
    }
  }
  EXPECT_THAT(types, ::testing::ElementsAre(20009u, 20010u));
}

TEST(ServerStart, ATakenPortEndsTheRunWithAnErrorInsteadOfWaitingOnNothing) {
  // As a service, on a port chosen for it.
  {
    TempDir root;
    const int port = free_port();
    PortHolder holder(port);
    ASSERT_TRUE(holder.held());
    ServerProcess server(root.path(), {"-p", std::to_string(port)}, {"VORNA_SERVICE=1"});
    EXPECT_NE(server.wait(10s), ServerProcess::kRunning);
    const std::string log = read_all(log_of(root.path()));
    EXPECT_THAT(log, HasSubstr("Failed to start the API server on 127.0.0.1:" +
                               std::to_string(port)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Server listening on")));
    // The start-up undid what it had built.
    EXPECT_THAT(log, HasSubstr("Kernel driver handle released"));
  }
  // In the console, on the default port, which is taken either way: by us,
  // or already by someone else.
  {
    TempDir root;
    PortHolder holder(50056);
    ServerProcess server(root.path(), {"debug"}, {});
    const int exit_code = server.wait(10s);
    EXPECT_NE(exit_code, ServerProcess::kRunning);
    EXPECT_NE(exit_code, 0);
    EXPECT_THAT(read_all(log_of(root.path())),
                HasSubstr("Failed to start the API server on 127.0.0.1:50056"));
  }
}

}  // namespace
}  // namespace vorna
