// A server of the real executable on a fresh root, reached as a client
// reaches it, with the simulated machine's control socket open: what the
// tests of data through virtual drives share (writes, reads, pulled members,
// restarts).
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/server_process.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"

namespace vorna::test {

template <class Base = ::testing::Test>
class VdServerTest : public Base {
 protected:
  // Starts the server on a new port: on `machine_` when a test set one, else
  // on the embedded default machine. Ready once it answers ServiceStatus.
  void start() {
    using namespace std::chrono_literals;
    port_ = free_port();
    ASSERT_NE(port_, 0);
    std::vector<std::string> env = {"VORNA_SERVICE=1", "VORNA_CONTROL_SOCKET=" + socket_path().string()};
    if (!machine_.empty()) env.push_back("VORNA_MACHINE=" + machine_.string());
    const std::size_t log_from = log().size();
    server_ = std::make_unique<ServerProcess>(root_.path(), std::vector<std::string>{"-p", std::to_string(port_)},
                                              env);
    ASSERT_EQ(wait_for_start(root_.path(), 60s, log_from), StartOutcome::kListening) << log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 10s));
    public_ = vornapi::VornaAPIPublic::NewStub(channel_);
    auto ready = context();
    ready->set_wait_for_ready(true);
    vornapi::ServiceStatusReply status;
    ASSERT_TRUE(public_->ServiceStatus(ready.get(), {}, &status).ok()) << log();
  }

  // Stops the server in order (it must exit 0) and starts it again on the same root.
  void restart() {
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(), 0) << log();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  std::filesystem::path socket_path() const { return root_.path() / "control.sock"; }
  // Where the machine keeps its namespaces' bytes.
  std::filesystem::path disks() const { return root_.path() / "sim" / "disks"; }
  std::string log() const { return read_all(log_of(root_.path())); }

  // Every call is bounded, so a hung server fails the test instead of hanging it.
  std::unique_ptr<grpc::ClientContext> context() {
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return made;
  }

  // One line to the machine's control socket; its answer.
  std::string control(const std::string& line) {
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

  // A vd-write or vd-read of group 0's virtual drive 0: `bytes` at `offset`
  // of the pattern `seed` makes.
  std::string vd_line(const char* verb, std::uint64_t offset, std::uint64_t bytes, int seed) {
    return control(std::string(verb) + " 0 0 " + std::to_string(offset) + " " + std::to_string(bytes) + " " +
                   std::to_string(seed));
  }
  // A vd line that answers "ok"; else its answer and the server's log.
  ::testing::AssertionResult vd_ok(const char* verb, std::uint64_t offset, std::uint64_t bytes, int seed) {
    const std::string answer = vd_line(verb, offset, bytes, seed);
    if (answer == "ok") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << verb << " " << offset << "+" << bytes << ": " << answer << "\n"
                                         << log();
  }

  // Claims the machine's four NVMe drives, builds a group of `mode` over
  // them (initialised as `init_type` asks) and a virtual drive of `bytes`
  // (rounded up to whole rows).
  void build_four(vornapi::DriveGroupMode mode, std::uint64_t bytes,
                  vornapi::DriveGroupInitType init_type = vornapi::DGIT_FORCE_CLEAN) {
    vornapi::NVMeDriveListReply nvme;
    ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
    ASSERT_GE(nvme.nvme_drives_size(), 4);
    std::vector<std::string> devices;
    for (int i = 0; i < 4; ++i) devices.push_back(nvme.nvme_drives(i).nqn());
    std::vector<std::int32_t> pds;
    ASSERT_NO_FATAL_FAILURE(claim(devices, pds));
    ASSERT_NO_FATAL_FAILURE(build_group(mode, pds, bytes, init_type));
  }

  // Claims `devices` in order, each by what PhysicalDriveCreate takes: an
  // NVMe drive's NQN, a SCSI disk's WWID, "vorna.blk:<disk path>" for any
  // disk as a generic block device, "vorna.fake:<name>" for a fake drive
  // (whose blocks the machine's driver keeps in
  // <root>/sim/fake_drives/fake<n>.img, n counting from 0 in the order the
  // fake drives are made). `restricted_size` (bytes, 0: none) caps what
  // each gives a group. Their PD ids into `pds`.
  void claim(const std::vector<std::string>& devices, std::vector<std::int32_t>& pds,
             std::uint64_t restricted_size = 0) {
    vornapi::PhysicalDriveCreateRequest request;
    for (const auto& d : devices) request.add_nvme_devs(d);
    request.set_restricted_size(restricted_size);
    vornapi::PhysicalDriveCreateReply claimed;
    ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), request, &claimed).ok()) << log();
    ASSERT_EQ(claimed.pds_size(), static_cast<int>(devices.size()));
    pds.clear();
    for (const auto& pd : claimed.pds()) {
      ASSERT_EQ(pd.code(), 0) << pd.reqname() << ": " << pd.error_message() << "\n" << log();
      pds.push_back(pd.pd_id());
    }
  }

  // Group 0 of `mode` over `pds` (initialised as `init_type` asks: clean
  // from the start by default), and its virtual drive 0 of `bytes` (rounded
  // up to whole rows).
  void build_group(vornapi::DriveGroupMode mode, const std::vector<std::int32_t>& pds, std::uint64_t bytes,
                   vornapi::DriveGroupInitType init_type = vornapi::DGIT_FORCE_CLEAN) {
    vornapi::DriveGroupCreateRequest group;
    for (const std::int32_t pd : pds) group.add_pd_ids(static_cast<std::uint32_t>(pd));
    group.set_mode(mode);
    group.set_init_type(init_type);
    vornapi::DriveGroupCreateReply made;
    const grpc::Status g = public_->DriveGroupCreate(context().get(), group, &made);
    ASSERT_TRUE(g.ok()) << g.error_message() << log();
    ASSERT_EQ(made.dg_id(), 0);
    vornapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(0);
    vd.set_size(bytes);
    vornapi::VirtualDriveCreateReply created;
    const grpc::Status v = public_->VirtualDriveCreate(context().get(), vd, &created);
    ASSERT_TRUE(v.ok()) << v.error_message() << log();
    ASSERT_EQ(created.vd_id(), 0);
  }

  vornapi::DriveGroupInfo group() {
    vornapi::DriveGroupDescribeRequest request;
    request.set_dg_id(0);
    vornapi::DriveGroupDescribeReply reply;
    const grpc::Status status = public_->DriveGroupDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.drive_group();
  }

  vornapi::PhysicalDriveDetailInfo drive(std::int32_t pd_id) {
    vornapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    vornapi::PhysicalDriveDescribeReply reply;
    const grpc::Status status = public_->PhysicalDriveDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.physical_drive_detail();
  }

  // Where group 0's virtual drive 0, its only one, starts in the group, in
  // 4 KiB blocks: the group's blocks in use end with it.
  std::uint64_t vd_first_block() {
    vornapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(0);
    request.set_vd_id(0);
    vornapi::VirtualDriveDescribeReply reply;
    const grpc::Status status = public_->VirtualDriveDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return group().used_block_num() - reply.virtual_drive().block_num();
  }

  // Group 0 in `state`, polled (bounded) as a client would; false with the
  // last state seen in `seen` when it never got there.
  bool wait_for_group(vornapi::DriveGroupState state, std::chrono::seconds limit, vornapi::DriveGroupInfo* seen) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      *seen = group();
      if (seen->state() == state) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  TempDir root_;
  std::filesystem::path machine_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vornapi::VornaAPIPublic::Stub> public_;
};

}  // namespace vorna::test
