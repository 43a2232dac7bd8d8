// Whole administrator sessions against the real executable: a group and its
// virtual drives built and torn down, restored after a restart, checked for
// consistency, and announced to a listening client.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/api/change_stream_client.h"
#include "tests/host/event_texts.h"
#include "tests/host/server_process.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"

namespace vorna {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A server of its own on a fresh root, with the simulated machine's control
// socket open, reached as a client reaches it.
class ServerScenarioTest : public ::testing::Test {
 protected:
  // Each test gets its own server on a free port and a fresh root; a zero port is refused before
  // anything starts, and the test stops at the first step that fails, with the server's log
  // attached where it helps.
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    start();
    ASSERT_EQ(wait_for_start(root_.path()), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    // Connecting is bounded at ten seconds, so the stub below is only made once the server accepts
    // connections.
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
  }

  // The server process on this test's root and port (again after a stop).
  void start() {
    // Replaces any previous process object; the restart test calls this again after the old
    // process has exited, on the same root, port and control socket path.
    server_ = std::make_unique<ServerProcess>(
        root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
        std::vector<std::string>{"VORNA_SERVICE=1",
                                 "VORNA_CONTROL_SOCKET=" + socket_path().string()});
  }

  std::string log() const { return read_all(log_of(root_.path())); }
  std::filesystem::path socket_path() const { return root_.path() / "control"; }
  std::filesystem::path conf_file() const {
    return root_.path() / "Program Files" / "Brindlemoor" / "conf" / "vorna.conf";
  }

  // Every call is bounded, so a hung server fails the test instead of it.
  std::unique_ptr<grpc::ClientContext> context() {
    // A new context for every call, because a gRPC ClientContext serves a single call.
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + 10s);
    return made;
  }

  // The answer of the machine's control socket to one line, without its line end.
  std::string control(const std::string& line) {
    // On any failure (connect or a short send) the answer stays empty, and so does the returned
    // string; the socket is closed either way.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and at most size-1 bytes are copied, so sun_path always ends in a
    // terminator; a longer path is cut short.
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string text = line + "\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[256];
        // Reads until a line end has arrived or the peer closes or fails; anything after the first
        // line end is dropped by the substr below.
        while (answer.find('\n') == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answer.append(buffer, static_cast<size_t>(n));
        }
      }
    }
    ::close(fd);
    // With no line end, find gives npos and substr returns the whole answer.
    return answer.substr(0, answer.find('\n'));
  }

  // What the kernel driver exports for a virtual drive, asked without moving
  // data: a read far past any drive's end names the drive's size, or says
  // there is no such drive.
  std::string exported(int dg_id, int vd_id) {
    return control("vd-read " + std::to_string(dg_id) + " " + std::to_string(vd_id) +
                   " 0 1099511627776 1");
  }

  // The machine's first four NVMe drives, claimed; their pd ids.
  std::vector<std::uint32_t> claim_four() {
    vornapi::NVMeDriveListReply nvme;
    // EXPECT rather than ASSERT, so the function still returns; callers check that four ids came
    // back.
    EXPECT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
    EXPECT_GE(nvme.nvme_drives_size(), 4);
    vornapi::PhysicalDriveCreateRequest claim;
    // The min keeps the index in range when the machine reports fewer than four drives.
    for (int i = 0; i < std::min(4, nvme.nvme_drives_size()); ++i) {
      claim.add_nvme_devs(nvme.nvme_drives(i).nqn());
    }
    vornapi::PhysicalDriveCreateReply claimed;
    EXPECT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
    std::vector<std::uint32_t> ids;
    for (const auto& pd : claimed.pds()) {
      // A claim may succeed as a call yet fail per drive; each drive's code must be zero.
      EXPECT_EQ(pd.code(), 0) << pd.error_message();
      ids.push_back(static_cast<std::uint32_t>(pd.pd_id()));
    }
    return ids;
  }

  grpc::Status create_group(const std::vector<std::uint32_t>& pd_ids, vornapi::DriveGroupMode mode,
                            vornapi::DriveGroupCreateReply* created) {
    vornapi::DriveGroupCreateRequest create;
    for (const std::uint32_t id : pd_ids) create.add_pd_ids(id);
    create.set_mode(mode);
    // Every group here is built with the force-clean init type.
    create.set_init_type(vornapi::DGIT_FORCE_CLEAN);
    return public_->DriveGroupCreate(context().get(), create, created);
  }

  grpc::Status create_vd(int dg_id, std::uint64_t size, bool all_size,
                         vornapi::VirtualDriveCreateReply* created) {
    vornapi::VirtualDriveCreateRequest create;
    create.set_dg_id(dg_id);
    create.set_size(size);
    // With all_size set the size is ignored by the callers that pass it (they pass 0) and the
    // drive takes the group's remaining space.
    create.set_all_size(all_size);
    return public_->VirtualDriveCreate(context().get(), create, created);
  }

  // The failures of one deletion request, each as "id code message".
  std::vector<std::string> delete_vds(int dg_id, const std::vector<std::uint32_t>& vd_ids) {
    vornapi::VirtualDriveDeleteRequest remove;
    remove.set_dg_id(dg_id);
    for (const std::uint32_t id : vd_ids) remove.add_vd_ids(id);
    vornapi::VirtualDriveDeleteReply removed;
    const grpc::Status status = public_->VirtualDriveDelete(context().get(), remove, &removed);
    // The call itself must succeed; refusals of single drives come back in failed_vds, not as a
    // call error.
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> failed;
    for (const auto& f : removed.failed_vds()) {
      failed.push_back(std::to_string(f.id()) + " " + std::to_string(f.code()) + " " +
                       f.error_message());
    }
    return failed;
  }
  // Like delete_vds, for whole groups: each refused group becomes "id code message", an empty list
  // meaning all were deleted.
  std::vector<std::string> delete_groups(const std::vector<std::uint32_t>& dg_ids) {
    vornapi::DriveGroupDeleteRequest remove;
    for (const std::uint32_t id : dg_ids) remove.add_dg_ids(id);
    vornapi::DriveGroupDeleteReply removed;
    const grpc::Status status = public_->DriveGroupDelete(context().get(), remove, &removed);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> failed;
    for (const auto& f : removed.failed_dgs()) {
      failed.push_back(std::to_string(f.id()) + " " + std::to_string(f.code()) + " " +
                       f.error_message());
    }
    return failed;
  }

  // The recorded events of the given types in order, each as its type and
  // its keys ("20009 dg_id=0").
  std::vector<std::string> events(const std::vector<std::uint64_t>& types) {
    vornapi::EventListRequest span;
    // The end time is the largest value, so every recorded event up to now is listed; the start
    // time keeps its default.
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply listed;
    EXPECT_TRUE(public_->EventList(context().get(), span, &listed).ok());
    return event_texts(listed, types);
  }

  // Keyed by pd id, so iteration runs in ascending id order; a repeated id would keep the last
  // entry.
  std::map<std::int32_t, vornapi::PhysicalDriveInfo> drives() {
    vornapi::PhysicalDriveListRequest list;
    // Asks for all physical drives, not just some.
    list.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(public_->PhysicalDriveList(context().get(), list, &listed).ok());
    std::map<std::int32_t, vornapi::PhysicalDriveInfo> out;
    for (const auto& pd : listed.physical_drives()) out[pd.pd_id()] = pd;
    return out;
  }

  // Removed with the fixture, so each test starts on an empty root with no configuration.
  TempDir root_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vornapi::VornaAPIPublic::Stub> public_;
};

// A group over four drives, two virtual drives on it, refused and accepted teardown orders, and
// the event record of the whole session.
TEST_F(ServerScenarioTest, AGroupWithTwoVirtualDrivesIsTornDownOnlyInTheRightOrder) {
  const auto pd_ids = claim_four();
  ASSERT_EQ(pd_ids.size(), 4u);

  vornapi::DriveGroupCreateReply group;
  const grpc::Status made = create_group(pd_ids, vornapi::DGM_RAID5, &group);
  ASSERT_TRUE(made.ok()) << made.error_message() << log();
  // The first group on an empty root gets id 0; later calls address it by that number.
  ASSERT_EQ(group.dg_id(), 0);
  for (const auto& [pd_id, pd] : drives()) {
    EXPECT_EQ(pd.state(), vornapi::PDS_ONLINE) << pd_id;
    EXPECT_EQ(pd.dg_id(), 0) << pd_id;
  }
  // A group's members belong to it alone.
  vornapi::DriveGroupCreateReply second;
  // Reusing the same drives must fail because they are now online members, not unconfigured.
  const grpc::Status reused = create_group(pd_ids, vornapi::DGM_RAID5, &second);
  EXPECT_EQ(reused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(reused.error_message(), HasSubstr(" not in valid state: online"));

  // Two virtual drives: 10000 bytes in whole blocks, then the rest.
  vornapi::VirtualDriveCreateReply small, rest;
  // 10000 bytes is rounded up to whole 4096-byte blocks: 10000/4096 is about 2.44, so 3 blocks, as
  // checked below.
  ASSERT_TRUE(create_vd(0, 10000, false, &small).ok()) << log();
  const grpc::Status all = create_vd(0, 0, true, &rest);
  ASSERT_TRUE(all.ok()) << all.error_message() << log();
  EXPECT_EQ(small.vd_id(), 0);
  EXPECT_EQ(rest.vd_id(), 1);
  vornapi::VirtualDriveCreateReply none;
  // After an all-size drive the group has no free blocks, so even one block (4096 bytes) is
  // refused with free = 0.
  const grpc::Status full = create_vd(0, 4096, false, &none);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "DG0: No enough size, free = 0, need = 4096");

  vornapi::VirtualDriveListRequest list;
  list.set_all(true);
  vornapi::VirtualDriveListReply listed;
  ASSERT_TRUE(public_->VirtualDriveList(context().get(), list, &listed).ok());
  ASSERT_EQ(listed.virtual_drives_size(), 2);
  // The kernel driver exports both, each of its size in 4 KiB blocks.
  for (int vd = 0; vd < 2; ++vd) {
    SCOPED_TRACE(vd);
    // For vd 0 that is 3 * 4096 = 12288 bytes, so the expected answer names 12288 bytes.
    const std::uint64_t bytes = listed.virtual_drives(vd).block_num() * 4096;
    EXPECT_EQ(exported(0, vd),
              "error: the range lies past the drive's end (" + std::to_string(bytes) + " bytes)");
  }
  EXPECT_EQ(listed.virtual_drives(0).block_num(), 3u);

  // The wrong order: the group under its drives, the first drive before the last.
  EXPECT_THAT(delete_groups({0}), ElementsAre("0 9 DG0 still has 2VD(s)"));
  EXPECT_THAT(delete_vds(0, {0}), ElementsAre("0 9 Need to delete from last VD1"));
  vornapi::VirtualDriveDeleteRequest elsewhere;
  elsewhere.set_dg_id(2);
  elsewhere.add_vd_ids(0);
  vornapi::VirtualDriveDeleteReply unanswered;
  const grpc::Status no_group =
      public_->VirtualDriveDelete(context().get(), elsewhere, &unanswered);
  EXPECT_EQ(no_group.error_code(), grpc::StatusCode::NOT_FOUND);
  // An unknown group fails the whole call with NOT_FOUND, unlike the per-drive refusals above,
  // which come back inside an OK reply.
  EXPECT_EQ(no_group.error_message(), "DG2 not found");
  ASSERT_TRUE(public_->VirtualDriveList(context().get(), list, &listed).ok());
  EXPECT_EQ(listed.virtual_drives_size(), 2) << "a refused deletion keeps the drive";
  // The refused deletion also left the kernel export of drive 0 in place.
  EXPECT_THAT(exported(0, 0), HasSubstr("past the drive's end"));

  // The right order: last first, each deletion making the next one last; a
  // repeat finds nothing.
  EXPECT_THAT(delete_vds(0, {1, 0, 0}), ElementsAre("0 5 VD0 not found in DG0"));
  ASSERT_TRUE(public_->VirtualDriveList(context().get(), list, &listed).ok());
  EXPECT_EQ(listed.virtual_drives_size(), 0);
  EXPECT_EQ(exported(0, 0), "error: no virtual drive 0 of group 0");
  EXPECT_EQ(exported(0, 1), "error: no virtual drive 1 of group 0");
  // Their blocks are the group's again, all but its head stripe.
  vornapi::DriveGroupDescribeRequest describe;
  vornapi::DriveGroupDescribeReply described;
  // A default describe request; with a single group present it returns group 0.
  ASSERT_TRUE(public_->DriveGroupDescribe(context().get(), describe, &described).ok());
  EXPECT_EQ(described.drive_group().vd_num(), 0);
  // The two drives' blocks are all free again, so free equals total minus the 3 blocks never
  // handed out.
  EXPECT_EQ(described.drive_group().free_block_num(), described.drive_group().block_num() - 3);

  EXPECT_THAT(delete_groups({0}), ElementsAre());
  vornapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(public_->DriveGroupListID(context().get(), {}, &ids).ok());
  EXPECT_EQ(ids.dg_ids_size(), 0);
  for (const auto& [pd_id, pd] : drives()) {
    // Deleting the group releases its members to unconfigured-good with no group (-1).
    EXPECT_EQ(pd.state(), vornapi::PDS_UNCONFIGURED_GOOD) << pd_id;
    EXPECT_EQ(pd.dg_id(), -1) << pd_id;
  }

  // The kernel driver let group 0 go: the same drives form it again.
  const grpc::Status again = create_group(pd_ids, vornapi::DGM_RAID5, &second);
  ASSERT_TRUE(again.ok()) << again.error_message() << log();
  EXPECT_EQ(second.dg_id(), 0);
  EXPECT_NE(second.dg_uuid(), group.dg_uuid());

  // Only these four types are kept, in recorded order: create, two drive creations, two drive
  // deletions in reverse order (1 then 0), group deletion, and the second create.
  EXPECT_THAT(events({20009, 20010, 30002, 30003}),
              ElementsAre("20009 dg_id=0", "30002 dg_id=0 vd_id=0", "30002 dg_id=0 vd_id=1",
                          "30003 dg_id=0 vd_id=1", "30003 dg_id=0 vd_id=0", "20010 dg_id=0",
                          "20009 dg_id=0"));
}

// Builds a group with two drives, records what clients and the configuration file show, stops the
// server with SIGTERM, starts it again and requires everything to match.
TEST_F(ServerScenarioTest, AStoppedServerComesBackWithTheSameGroupAndVirtualDrives) {
  const auto pd_ids = claim_four();
  ASSERT_EQ(pd_ids.size(), 4u);
  vornapi::DriveGroupCreateReply group;
  ASSERT_TRUE(create_group(pd_ids, vornapi::DGM_RAID5, &group).ok()) << log();
  vornapi::VirtualDriveCreateReply first, second;
  // 1 << 20 bytes is 1 MiB, 256 blocks of 4096; the second drive then takes the rest.
  ASSERT_TRUE(create_vd(0, 1 << 20, false, &first).ok()) << log();
  ASSERT_TRUE(create_vd(0, 0, true, &second).ok()) << log();

  // What a client reads of the group and its drives.
  struct Snapshot {
    vornapi::DriveGroupDescribeReply group;
    vornapi::VirtualDriveListReply listed;
    std::vector<vornapi::VirtualDriveDescribeReply> described;
  };
  // Takes the group description, the full drive list and each drive's own description, in list
  // order, so two snapshots compare index by index.
  const auto snapshot = [&] {
    Snapshot taken;
    vornapi::DriveGroupDescribeRequest describe;
    EXPECT_TRUE(public_->DriveGroupDescribe(context().get(), describe, &taken.group).ok()) << log();
    vornapi::VirtualDriveListRequest list;
    list.set_all(true);
    EXPECT_TRUE(public_->VirtualDriveList(context().get(), list, &taken.listed).ok()) << log();
    for (const auto& vd : taken.listed.virtual_drives()) {
      vornapi::VirtualDriveDescribeRequest one;
      one.set_dg_id(vd.dg_id());
      one.set_vd_id(vd.vd_id());
      EXPECT_TRUE(public_->VirtualDriveDescribe(context().get(), one,
                                                &taken.described.emplace_back())
                      .ok());
    }
    return taken;
  };
  const Snapshot before = snapshot();
  ASSERT_EQ(before.described.size(), 2u);
  EXPECT_EQ(before.group.drive_group().uuid(), group.dg_uuid());
  // Index 1 of the list is the second drive created, so the list is in drive id order.
  EXPECT_EQ(before.listed.virtual_drives(1).uuid(), second.vd_uuid());
  // Each drive's place in the group, as the configuration keeps it: id,
  // uuid, first block and blocks.
  using Place = std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t>;
  const auto places = [&] {
    vornapi::VornaConfig stored;
    // Reads the stored configuration directly as a VornaConfig message, independent of the API.
    EXPECT_TRUE(stored.ParseFromString(read_all(conf_file())));
    std::vector<Place> out;
    for (const auto& [vd_id, vd] : stored.dg_map().at(0).virtual_drives_map()) {
      out.emplace_back(vd_id, vd.uuid(), vd.block_offset(), vd.block_num());
    }
    // Protobuf map iteration order is unspecified, so the places are sorted (by id first) before
    // comparing two readings.
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto placed = places();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(std::get<1>(placed[1]), second.vd_uuid());
  // Contiguity: the second drive's first block is the first drive's first block plus its block
  // count.
  EXPECT_EQ(std::get<2>(placed[1]), std::get<2>(placed[0]) + std::get<3>(placed[0]))
      << "the second drive lies right behind the first";

  server_->signal(SIGTERM);
  // A clean exit (status 0) is required, so the restart below loads what the server wrote on its
  // way out, not a crash's leftovers.
  ASSERT_EQ(server_->wait(), 0) << log();
  start();
  auto ready = context();
  // The channel from SetUp is reused; wait_for_ready makes this call wait for the new process to
  // accept connections instead of failing while it starts.
  ready->set_wait_for_ready(true);
  vornapi::ServiceStatusReply status;
  ASSERT_TRUE(public_->ServiceStatus(ready.get(), {}, &status).ok()) << log();
  // Answering is not enough: the service must report itself ready before the snapshot is taken.
  ASSERT_TRUE(status.service_ready()) << log();

  const Snapshot after = snapshot();
  // Uuids, sizes, members, states and each drive's place in the group, as they were.
  google::protobuf::util::MessageDifferencer same;
  std::string differences;
  // One report string collects the differences of every comparison below, so a failure message may
  // also show earlier ones.
  same.ReportDifferencesToString(&differences);
  EXPECT_TRUE(same.Compare(before.group, after.group)) << differences;
  EXPECT_TRUE(same.Compare(before.listed, after.listed)) << differences;
  ASSERT_EQ(after.described.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(same.Compare(before.described[i], after.described[i])) << differences;
  }
  // The configuration file after the restart holds the same ids, uuids, first blocks and block
  // counts.
  EXPECT_EQ(places(), placed);
  // And the kernel driver exports the drives again, at their sizes.
  for (int vd = 0; vd < 2; ++vd) {
    EXPECT_EQ(exported(0, vd),
              "error: the range lies past the drive's end (" +
                  std::to_string(after.listed.virtual_drives(vd).block_num() * 4096) + " bytes)")
        << vd;
  }
}

// With no group a manual check is refused; with one group it starts, refuses a second start,
// stops, and refuses a second stop.
TEST_F(ServerScenarioTest, AManualConsistencyCheckStartsShowsAndStops) {
  vornapi::CCStartManualTaskRequest start_all;
  vornapi::Void done;
  const grpc::Status nothing = public_->CCStartManualTask(context().get(), start_all, &done);
  EXPECT_EQ(nothing.error_code(), grpc::StatusCode::NOT_FOUND);
  // NOT_FOUND with no group at all, before any drive is claimed.
  EXPECT_EQ(nothing.error_message(), "Failed to start manual CC: No suitable DGs for CC.");

  const auto pd_ids = claim_four();
  ASSERT_EQ(pd_ids.size(), 4u);
  vornapi::DriveGroupCreateReply group;
  ASSERT_TRUE(create_group(pd_ids, vornapi::DGM_RAID5, &group).ok()) << log();

  vornapi::CCPolicy configured = vornapi::CCP_NONE;
  {
    vornapi::CCDescribeReply described;
    ASSERT_TRUE(public_->CCDescribe(context().get(), {}, &described).ok());
    // The policy in force before the start; the started task is expected to take it, since the
    // request names none.
    configured = described.cc_policy();
    // Even before any start there is exactly one current task entry, and it is not running.
    ASSERT_EQ(described.cur_tasks_size(), 1);
    EXPECT_FALSE(described.cur_tasks().at(0).running());
  }
  const grpc::Status started = public_->CCStartManualTask(context().get(), start_all, &done);
  ASSERT_TRUE(started.ok()) << started.error_message() << log();
  vornapi::CCDescribeReply described;
  ASSERT_TRUE(public_->CCDescribe(context().get(), {}, &described).ok());
  ASSERT_EQ(described.cur_tasks_size(), 1);
  // A copy: `described` is read into again below.
  const vornapi::CCTask task = described.cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), configured) << "no policy asked for: the configured one";
  EXPECT_GT(task.started_epoch(), 0);
  ASSERT_EQ(task.sub_tasks_size(), 1);
  // One sub-task, for group 0, with the group's uuid and a positive end position.
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), group.dg_uuid());
  EXPECT_GT(task.sub_tasks(0).end_pos(), 0u);

  // A task at a time; a refused start leaves the running one as it was.
  vornapi::CCStartManualTaskRequest start_group;
  start_group.add_dg_ids(0);
  const grpc::Status twice = public_->CCStartManualTask(context().get(), start_group, &done);
  EXPECT_EQ(twice.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(twice.error_message(), "Failed to start manual CC: Another CC task is running.");
  vornapi::CCDescribeReply still;
  ASSERT_TRUE(public_->CCDescribe(context().get(), {}, &still).ok());
  // Same start time: the refused second start did not restart the running task.
  EXPECT_EQ(still.cur_tasks().at(0).started_epoch(), task.started_epoch());

  const grpc::Status stopped = public_->CCStopCurrentTask(context().get(), {}, &done);
  ASSERT_TRUE(stopped.ok()) << stopped.error_message() << log();
  ASSERT_TRUE(public_->CCDescribe(context().get(), {}, &described).ok());
  ASSERT_EQ(described.cur_tasks_size(), 1);
  EXPECT_FALSE(described.cur_tasks().at(0).running());
  // Stopping leaves the entry in place, not running, with no sub-tasks, and an end time no earlier
  // than the start.
  EXPECT_EQ(described.cur_tasks().at(0).sub_tasks_size(), 0);
  EXPECT_GE(described.cur_tasks().at(0).end_epoch(), task.started_epoch());
  const grpc::Status idle = public_->CCStopCurrentTask(context().get(), {}, &done);
  // A second stop, with nothing running, is NOT_FOUND.
  EXPECT_EQ(idle.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(idle.error_message(), "Failed to stop current CC: No running CC task.");

  // Only these two event types are kept, in order: one for the start and one for the stop, both
  // naming group 0.
  EXPECT_THAT(events({20027, 20011}), ElementsAre("20027 dg_id=0", "20011 dg_id=0"));
}

TEST_F(ServerScenarioTest, AListenerHearsOfGroupsAndVirtualDrivesAnotherClientMade) {
  const auto pd_ids = claim_four();
  ASSERT_EQ(pd_ids.size(), 4u);
  // The change stream rides on the fixture's channel, while changes are made through a second stub
  // on its own channel.
  const auto changes = vornapi::VornaAsyncAPI::NewStub(channel_);
  ChangeStreamClient listener(*changes);

  // Another client, on a connection of its own.
  const auto other_channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                 grpc::InsecureChannelCredentials());
  const auto other = vornapi::VornaAPIPublic::NewStub(other_channel);

  // The listener is attached once it hears of a setting changed again and
  // again; then the notices die down, so that the next one is of the next change.
  vornapi::CCSetPolicyRequest policy;
  policy.set_policy(vornapi::CCP_AUTO_FIX);
  vornapi::Void set;
  // Sets the same policy every 200 ms until a notice reaches the listener, giving up after 20 s;
  // the assertion after the loop catches the timeout.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       listener.wait_for_notices(1, 200ms).empty() && std::chrono::steady_clock::now() < end;) {
    ASSERT_TRUE(other->CCSetPolicy(context().get(), policy, &set).ok()) << log();
  }
  ASSERT_FALSE(listener.wait_for_notices(1, 0ms).empty()) << log();
  // Counts notices until 1.5 s pass without a new one (at most 20 s), so notices still arriving
  // from the policy loop are counted before the next change.
  const auto settled = [&] {
    // Starts from what has already arrived, without waiting.
    size_t count = listener.wait_for_notices(0, 0ms).size();
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end;) {
      const size_t now = listener.wait_for_notices(count + 1, 1500ms).size();
      if (now == count) break;
      count = now;
    }
    return count;
  };
  // Whether a notice after the first `after` ones names `type`; waits generously.
  const auto heard_after = [&](size_t after, int type) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Each pass asks for one notice more than last seen, waiting up to 100 ms, then searches only
    // notices at index `after` and later, each a sequence of types.
    for (ChangeStreamClient::Notices notices; std::chrono::steady_clock::now() < end;) {
      notices = listener.wait_for_notices(notices.size() + 1, 100ms);
      for (size_t i = after; i < notices.size(); ++i) {
        if (std::find(notices[i].begin(), notices[i].end(), type) != notices[i].end()) return true;
      }
    }
    return false;
  };

  // Only notices after this count can be attributed to the group creation below.
  size_t seen = settled();
  vornapi::DriveGroupCreateRequest create;
  for (const std::uint32_t id : pd_ids) create.add_pd_ids(id);
  create.set_mode(vornapi::DGM_RAID5);
  create.set_init_type(vornapi::DGIT_FORCE_CLEAN);
  vornapi::DriveGroupCreateReply group;
  // Made through the other client, so the notice cannot come from the listener's own request.
  ASSERT_TRUE(other->DriveGroupCreate(context().get(), create, &group).ok()) << log();
  EXPECT_TRUE(heard_after(seen, vornapi::VORNA_DG)) << log();

  // Settles again so that a group notice still arriving is not taken as the drive's.
  seen = settled();
  vornapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(0);
  // No size set: the drive takes all of group 0's space.
  vd.set_all_size(true);
  vornapi::VirtualDriveCreateReply made;
  ASSERT_TRUE(other->VirtualDriveCreate(context().get(), vd, &made).ok()) << log();
  EXPECT_TRUE(heard_after(seen, vornapi::VORNA_VD)) << log();
}

}  // namespace
}  // namespace vorna
