// The RAID data path on the simulated machine: sequential 128 KiB writes and
// reads through a virtual drive of a RAID5 group over 5 NVMe drives and of a
// RAID6 group over 10, beside the same bytes written to (and read from) the
// members' backing files directly in the same run; random 4 KiB reads and
// writes at queue depth 32 beside the same on one member's file; then one
// member pulled out (reads of the degraded group) and pushed back in (the
// server's rebuild of it, timed from the plug to the group's return to
// optimal), and the rebuild of one replaced member by the engine's
// background walker on the engine's rig.
//
// The server runs in this process on its own simulated machine (15 NVMe
// drives): the benchmark builds the groups through the API and then moves
// data through the virtual drive's disk, the handle seam the kernel driver
// presents (the same one the vd-write and vd-read control lines use), so the
// engine on the simulated GPU's threads and the simulated member drives do
// the work. The rig's rebuild runs the same engine code on the CPU
// environment with members held in memory: the walker without the machine.
//
// Throughput is bytes_per_second of the virtual drive's (or, for a rebuild,
// the replaced member's) bytes; the end of the run prints each case against
// the direct member transfers of its group.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/gpu/engine/engine_rig.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/gpu/engine/background_walker.h"
#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/host/entry.h"
#include "vornaserver/host/server_run_body.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/service_control.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/control/sim_hot_plug.h"
#include "vornaserver/sim/machine/machine_description.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/storage/sim_backing.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kChunk = 128 << 10;
constexpr std::uint32_t kSmall = 4096;
constexpr int kQueueDepth = 32;  // threads of the random cases, one command each
constexpr auto kRebuildLimit = 600s;
constexpr std::uint64_t kVdBytes = 256ull << 20;  // the span the sequential transfers wrap in
constexpr int kDrives = 15;                       // 5 for the RAID5 group, 10 for the RAID6 one
// Direct member transfers stay above every member block the groups' virtual
// drives use (256 MiB over 4 or 8 data members, and the head stripe).
constexpr std::uint64_t kDirectBase = 512ull << 20;

struct Group {
  const char* name;
  vornapi::DriveGroupMode mode;
  int members;
};
constexpr Group kGroups[] = {{"raid5_4+1", vornapi::DGM_RAID5, 5}, {"raid6_8+2", vornapi::DGM_RAID6, 10}};

// The default machine with its NVMe controllers replaced by kDrives copies
// of its first one (512-byte LBAs, 1 GiB each).
std::string machine_yaml() {
  YAML::Node machine = YAML::Load(vorna::sim::kDefaultMachineYaml);
  const YAML::Node model = YAML::Clone(machine["nvme_controllers"][0]);
  YAML::Node controllers(YAML::NodeType::Sequence);
  for (int i = 0; i < kDrives; ++i) {
    YAML::Node c = YAML::Clone(model);
    char text[64];
    std::snprintf(text, sizeof text, "bench%d", i);
    c["id"] = text;
    std::snprintf(text, sizeof text, "0000:%02x:00.0", 0x10 + i);
    c["pci_address"] = text;
    std::snprintf(text, sizeof text, "0000:00:%02x.0", 0x10 + i);
    c["slot_address"] = text;
    std::snprintf(text, sizeof text, "VSNB%015d", i + 1);
    c["serial"] = text;
    c["subnqn"] = std::string("nqn.2023-06.dev.vornasim:nvme:") + text;
    std::snprintf(text, sizeof text, "1e5ab00000000%03d", i + 1);
    c["namespaces"][0]["eui64"] = text;
    controllers.push_back(c);
  }
  machine["nvme_controllers"] = controllers;
  machine.remove("pci_slots");
  return YAML::Dump(machine);
}

// The server in this process, on its own machine below a fresh folder.
class InProcessServer {
 public:
  bool start(std::string* error) {
    char folder[] = "/tmp/vorna-data-path-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      *error = "no temporary folder";
      return false;
    }
    root_ = folder;
    vorna::os::set_system_root(root_);
    const auto description = vorna::sim::MachineDescription::parse(machine_yaml(), error);
    if (!description) return false;
    machine_ = vorna::sim::SimMachine::create(*description, vorna::sim::SimOptions{root_, false}, error);
    if (!machine_) return false;
    machine_->service_manager().set_started_as_service(true);
    machine_->install();
    port_ = free_port();
    server_thread_ = std::thread([this] {
      std::vector<std::u16string> args = {u"vornaserver", u"-p",
                                          vorna::os::to_wide(std::to_string(port_))};
      std::vector<char16_t*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      vorna::wmain(static_cast<int>(args.size()), argv.data(), body_);
    });
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 30s)) {
      *error = "the server did not come up";
      return false;
    }
    api_ = vornapi::VornaAPIPublic::NewStub(channel_);
    grpc::ClientContext ready;
    ready.set_wait_for_ready(true);
    ready.set_deadline(std::chrono::system_clock::now() + 30s);
    vornapi::ServiceStatusReply status;
    if (!api_->ServiceStatus(&ready, {}, &status).ok()) {
      *error = "the service did not answer";
      return false;
    }
    return true;
  }

  void stop() {
    if (server_thread_.joinable()) {
      machine_->service_manager().send_control(vorna::os::service::kControlStop);
      server_thread_.join();
    }
    machine_.reset();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // Claims every NVMe drive and builds the groups of kGroups in order over
  // them, each with one virtual drive of kVdBytes; the member disks' ids by group.
  bool build(std::vector<std::vector<std::string>>* members, std::string* error) {
    vornapi::NVMeDriveListReply nvme;
    if (!api_->NVMeDriveList(context().get(), {}, &nvme).ok() || nvme.nvme_drives_size() < kDrives) {
      *error = "the machine's drives are not listed";
      return false;
    }
    vornapi::PhysicalDriveCreateRequest claim;
    for (const auto& d : nvme.nvme_drives()) claim.add_nvme_devs(d.nqn());
    vornapi::PhysicalDriveCreateReply claimed;
    if (!api_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) {
      *error = "the drives cannot be claimed";
      return false;
    }
    std::map<std::string, std::int32_t> pd_of_nqn;
    for (const auto& pd : claimed.pds()) {
      if (pd.code() != 0) {
        *error = pd.error_message();
        return false;
      }
      pd_of_nqn[pd.reqname()] = pd.pd_id();
    }
    int next = 0;
    for (const Group& g : kGroups) {
      vornapi::DriveGroupCreateRequest group;
      std::vector<std::string> disks;
      for (int m = 0; m < g.members; ++m, ++next) {
        const std::string nqn = "nqn.2023-06.dev.vornasim:nvme:" + serial(next);
        group.add_pd_ids(static_cast<std::uint32_t>(pd_of_nqn.at(nqn)));
        disks.push_back("bench" + std::to_string(next) + "n1");
      }
      members->push_back(disks);
      group.set_mode(g.mode);
      group.set_init_type(vornapi::DGIT_FORCE_CLEAN);
      vornapi::DriveGroupCreateReply made;
      const grpc::Status created = api_->DriveGroupCreate(context().get(), group, &made);
      if (!created.ok()) {
        *error = "group: " + created.error_message();
        return false;
      }
      vornapi::VirtualDriveCreateRequest vd;
      vd.set_dg_id(made.dg_id());
      vd.set_size(kVdBytes);
      vornapi::VirtualDriveCreateReply vd_made;
      const grpc::Status v = api_->VirtualDriveCreate(context().get(), vd, &vd_made);
      if (!v.ok()) {
        *error = "virtual drive: " + v.error_message();
        return false;
      }
      vd_ids_.push_back("dg" + std::to_string(made.dg_id()) + "vd" + std::to_string(vd_made.vd_id()));
      dg_ids_.push_back(made.dg_id());
    }
    return true;
  }

  vornapi::DriveGroupInfo describe(std::size_t index) {
    vornapi::DriveGroupDescribeRequest request;
    request.set_dg_id(dg_ids_.at(index));
    vornapi::DriveGroupDescribeReply reply;
    api_->DriveGroupDescribe(context().get(), request, &reply);
    return reply.drive_group();
  }
  // The server refuses to set the speed a group already has (a group of
  // NVMe members starts at "high"): that counts as set.
  bool set_rebuild_speed(std::size_t index, const std::string& speed) {
    const auto attrs = describe(index).attrs();
    if (const auto now = attrs.find("rebuild_speed"); now != attrs.end() && now->second == speed) return true;
    vornapi::DriveGroupEditRequest edit;
    edit.set_dg_id(dg_ids_.at(index));
    edit.set_attr("rebuild_speed");
    edit.set_val(speed);
    vornapi::DriveGroupEditReply edited;
    return api_->DriveGroupEdit(context().get(), edit, &edited).ok();
  }
  // "" or what is wrong.
  std::string hot_plug(const std::string& device, bool present) {
    return vorna::sim::hot_plug(*machine_, device, present);
  }

  // The virtual drive of group `index` as the machine presents it (waits for its arrival).
  std::shared_ptr<vorna::sim::SimDisk> vd_disk(std::size_t index) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto disk = machine_->storage().disk(vd_ids_.at(index))) return disk;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  std::filesystem::path backing_file(const std::string& disk) const {
    return machine_->state_dir() / "disks" / (disk + ".img");
  }

  static std::string serial(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "VSNB%015d", i + 1);
    return text;
  }

 private:
  std::unique_ptr<grpc::ClientContext> context() {
    auto made = std::make_unique<grpc::ClientContext>();
    made->set_deadline(std::chrono::system_clock::now() + 60s);
    return made;
  }
  // A loopback port that was free a moment ago (the kernel's pick).
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::filesystem::path root_;
  std::unique_ptr<vorna::sim::SimMachine> machine_;
  vorna::ServerRunBody body_;
  int port_ = 0;
  std::thread server_thread_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vornapi::VornaAPIPublic::Stub> api_;
  std::vector<std::string> vd_ids_;
  std::vector<std::int32_t> dg_ids_;
};

// Random bytes, the same for every case.
const std::vector<std::uint8_t>& chunk_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kChunk);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

void set_throughput(benchmark::State& state, std::uint64_t bytes_per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
}

// CPU time of the whole process (every thread of the machine and the
// server), in seconds: what a case costs whatever else the host runs.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The process's CPU seconds per GB moved since `since`: on an idle host
// the case cannot go faster than (cores / this) GB/s.
void set_cpu_cost(benchmark::State& state, double since, std::uint64_t bytes_per_iteration) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  if (bytes > 0) state.counters["cpu_s_per_GB"] = (process_cpu_seconds() - since) / (bytes / 1e9);
}

// The members' written bytes out to the host's disk once a writing case is
// timed: the next case would otherwise pay for them (a rename the server
// makes durable commits the host's journal, which waits for every newly
// placed byte of the host's files, the members' backing files among them,
// where a real machine's members are disks of their own).
void settle(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::close(fd);
  }
}

// Sequential chunks through the virtual drive, wrapping within kVdBytes.
void vd_transfers(benchmark::State& state, vorna::sim::SimDisk* disk, bool write) {
  std::vector<std::uint8_t> buffer = chunk_bytes();
  std::uint64_t offset = 0;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    const auto r = disk->transfer(write, offset, buffer.data(), kChunk);
    if (r.error != vorna::os::err::kSuccess || r.transferred != kChunk) {
      state.SkipWithError(("transfer failed at byte " + std::to_string(offset)).c_str());
      return;
    }
    offset = (offset + kChunk) % kVdBytes;
  }
  set_cpu_cost(state, cpu, kChunk);
  set_throughput(state, kChunk);
}

// The same chunks straight to the members' backing files, split over the
// members 4 KiB block by block as the data of a row is (no parity), each
// member's share one sequential transfer at that member's own position.
void member_transfers(benchmark::State& state, const std::vector<std::filesystem::path>& files,
                      bool write) {
  std::vector<std::unique_ptr<vorna::sim::SparseBacking>> members;
  for (const auto& f : files) {
    members.push_back(std::make_unique<vorna::sim::SparseBacking>(f, std::uint64_t{1} << 30));
  }
  const std::uint32_t blocks = kChunk / 4096;
  const auto n = static_cast<std::uint32_t>(members.size());
  std::vector<std::uint8_t> buffer = chunk_bytes();
  std::vector<std::uint64_t> position(n, 0);
  // All members together wrap within kVdBytes, as the virtual drive's
  // transfers do: both then write over pages the page cache holds (a span
  // of kVdBytes on every member made the ten-member direct write one to
  // fresh pages, which the host's file system allocates on the way).
  const std::uint64_t span = kVdBytes / n / 4096 * 4096;
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    std::uint64_t at = 0;
    for (std::uint32_t m = 0; m < n; ++m) {
      const std::uint64_t share = 4096ull * (blocks / n + (m < blocks % n ? 1 : 0));
      const std::uint64_t where = kDirectBase + position[m];
      const auto error = write ? members[m]->write(where, buffer.data() + at, share)
                               : members[m]->read(where, buffer.data() + at, share);
      if (error != vorna::os::err::kSuccess) {
        state.SkipWithError("member transfer failed");
        return;
      }
      at += share;
      position[m] += share;
      if (position[m] + share > span) position[m] = 0;
    }
  }
  set_cpu_cost(state, cpu, kChunk);
  set_throughput(state, kChunk);
  if (write) settle(files);
}

// Random 4 KiB blocks through the virtual drive, one command per thread
// (kQueueDepth threads: the queue depth).
void vd_random(benchmark::State& state, vorna::sim::SimDisk* disk, bool write) {
  std::vector<std::uint8_t> buffer(chunk_bytes().begin(), chunk_bytes().begin() + kSmall);
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 7);
  for (auto _ : state) {
    const std::uint64_t offset = (rng() % (kVdBytes / kSmall)) * kSmall;
    const auto r = disk->transfer(write, offset, buffer.data(), kSmall);
    if (r.error != vorna::os::err::kSuccess || r.transferred != kSmall) {
      state.SkipWithError(("transfer failed at byte " + std::to_string(offset)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  set_throughput(state, kSmall);
}

// The same on one member's backing file, above the groups' blocks.
void member_random(benchmark::State& state, const std::filesystem::path& file, bool write) {
  vorna::sim::SparseBacking member(file, std::uint64_t{1} << 30);
  std::vector<std::uint8_t> buffer(chunk_bytes().begin(), chunk_bytes().begin() + kSmall);
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 7);
  for (auto _ : state) {
    const std::uint64_t where = kDirectBase + (rng() % (kVdBytes / kSmall)) * kSmall;
    const auto error = write ? member.write(where, buffer.data(), kSmall) : member.read(where, buffer.data(), kSmall);
    if (error != vorna::os::err::kSuccess) {
      state.SkipWithError("member transfer failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  set_throughput(state, kSmall);
}

// Member 1 of group `index` pulled out, once: the first reads after the pull
// wait for the engine to give the member up; the figures start once the
// server shows the group degraded.
bool pull_member(InProcessServer& server, std::size_t index, const std::string& device, std::string* error) {
  *error = server.hot_plug(device, false);
  if (!error->empty()) return false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.describe(index).state() == vornapi::DGS_OPTIMAL) {
    if (std::chrono::steady_clock::now() > until) {
      *error = "the group stayed optimal";
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pulled member pushed back in; timed from the plug to the group's
// return to optimal. The bytes are the member's share of the group.
void server_rebuild(benchmark::State& state, InProcessServer& server, std::size_t index,
                    const std::string& device, std::uint64_t member_bytes) {
  for (auto _ : state) {
    if (!server.set_rebuild_speed(index, "high")) {
      state.SkipWithError("the rebuild speed cannot be set");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    if (const std::string e = server.hot_plug(device, true); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    bool whole = false;
    while (std::chrono::steady_clock::now() - start < kRebuildLimit) {
      if (server.describe(index).state() == vornapi::DGS_OPTIMAL) {
        whole = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!whole) {
      state.SkipWithError("the group did not come back to optimal");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  set_throughput(state, member_bytes);
}

// One member of a group on the engine rig replaced (its blocks lost) and
// rebuilt by the walker at the highest speed, timed from the hand-over to
// the walk's end; the bytes are the rebuilt member's.
void rebuild(benchmark::State& state, vorna::engine::RaidMode mode, int members) {
  using namespace vorna;
  using namespace vorna::engine;
  constexpr std::uint64_t kMemberBlocks = 4096;  // 16 MiB per member
  std::uint64_t rebuilt_bytes = 0;
  for (auto _ : state) {
    // The walk's own pool pages, as a machine's GPU pool leaves them past
    // the workers' scratch.
    testing::EngineRig rig(
        testing::RigOptions{mode, members, kMemberBlocks, 1, 12, static_cast<std::uint32_t>(kMaxWalkPages)});
    const RaidGeometry g = rig.geometry();
    std::memset(rig.drive(1).store.data(), 0xEE, rig.drive(1).store.size());
    rig.set_member_state(1, static_cast<std::uint8_t>(kPdRebuild));
    rig.page().pd_state[rig.instance_of(1)] = kPdRebuild;
    rig.page().pd_rebuild_pos[rig.instance_of(1)] = 0;
    const std::uint16_t recovery = 5;
    std::memcpy(rig.record() + kDgRecordState, &recovery, sizeof recovery);
    rig.record()[kDgRecordRebuildSpeed] = static_cast<std::uint8_t>(kMaxWalkSpeed);
    EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
    const CpuEnv env;
    const auto at_end = [&] {
      const std::uint64_t end = env.load(&rig.page().cc_end);
      return env.load(&rig.page().cc_dg_id) == testing::EngineRig::kDg && end != 0 &&
             env.load(&rig.page().cc_pos) == end;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    while (!at_end() && std::chrono::steady_clock::now() < deadline) worker.poll();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    if (!at_end() || rig.failed_mask() != 0) {
      state.SkipWithError("the rebuild did not reach its end");
      return;
    }
    state.SetIterationTime(took.count());
    rebuilt_bytes = member_blocks_used(g) * 4096;
  }
  set_throughput(state, rebuilt_bytes);
}

// The console report, then each group's cases against its direct member
// transfers: writes against direct writes (the reference), reads against
// direct reads.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // "<case>/<group>" without the timing suffixes.
      const std::string name = run.benchmark_name();
      const auto second = name.find('/', name.find('/') + 1);
      rates_[name.substr(0, second)] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto rate = [&](const std::string& name) {
      const auto it = rates_.find(name);
      return it == rates_.end() ? 0.0 : it->second;
    };
    std::printf("\n%-10s %-16s %10s %12s %7s  (4k cases: MB/s / 4096 = IOPS; direct: one member's file)\n",
                "group", "case", "MB/s", "direct MB/s", "ratio");
    for (const Group& g : kGroups) {
      const std::string n = g.name;
      const double direct_write = rate("MemberWrite/" + n);
      const double direct_read = rate("MemberRead/" + n);
      const struct {
        const char* label;
        double value;
        double reference;
      } rows[] = {{"write", rate("VdWrite/" + n), direct_write},
                  {"read", rate("VdRead/" + n), direct_read},
                  {"degraded read", rate("DegradedRead/" + n), direct_read},
                  {"rebuild (server)", rate("ServerRebuild/" + n), direct_write},
                  {"rebuild (rig)", rate("Rebuild/" + n), direct_write},
                  {"4k rand read", rate("VdRandomRead/" + n), rate("MemberRandomRead/" + n)},
                  {"4k rand write", rate("VdRandomWrite/" + n), rate("MemberRandomWrite/" + n)}};
      for (const auto& r : rows) {
        if (r.value <= 0) continue;
        std::printf("%-10s %-16s %10.1f %12.1f %7.2f\n", g.name, r.label, r.value / 1e6, r.reference / 1e6,
                    r.reference > 0 ? r.value / r.reference : 0.0);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  spdlog::set_level(spdlog::level::warn);

  InProcessServer server;
  std::string error;
  std::vector<std::vector<std::string>> members;
  if (!server.start(&error) || !server.build(&members, &error)) {
    std::fprintf(stderr, "Cannot set the machine up: %s\n", error.c_str());
    server.stop();
    return 1;
  }
  std::vector<std::shared_ptr<vorna::sim::SimDisk>> disks;
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    disks.push_back(server.vd_disk(i));
    if (!disks.back()) {
      std::fprintf(stderr, "The virtual drive of %s did not arrive\n", kGroups[i].name);
      server.stop();
      return 1;
    }
  }
  // The first transfers of a group start its kernels: not part of the figures.
  for (const auto& disk : disks) {
    std::vector<std::uint8_t> buffer = chunk_bytes();
    for (int i = 0; i < 8; ++i) {
      if (disk->transfer(i % 2 == 0, 0, buffer.data(), kChunk).error != vorna::os::err::kSuccess) {
        std::fprintf(stderr, "The first transfers through %s failed\n", disk->config().id.c_str());
        server.stop();
        return 1;
      }
    }
  }
  const vorna::engine::RaidMode rig_modes[] = {vorna::engine::RaidMode::kRaid5,
                                               vorna::engine::RaidMode::kRaid6};
  std::vector<int> first_drive;
  for (int i = 0, next = 0; i < static_cast<int>(std::size(kGroups)); next += kGroups[i].members, ++i) {
    first_drive.push_back(next);
  }
  // Writes start with every member's dirty pages written back: what an
  // earlier case left dirty (a rebuild writes a whole member) is then not
  // written back while the next write is timed.
  std::vector<std::filesystem::path> every_file;
  for (const auto& group_members : members) {
    for (const auto& d : group_members) every_file.push_back(server.backing_file(d));
  }
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    const Group& g = kGroups[i];
    std::vector<std::filesystem::path> files;
    for (const auto& d : members[i]) files.push_back(server.backing_file(d));
    vorna::sim::SimDisk* disk = disks[i].get();
    benchmark::RegisterBenchmark(("MemberWrite/" + std::string(g.name)).c_str(),
                                 [files, every_file](benchmark::State& s) {
                                   settle(every_file);
                                   member_transfers(s, files, true);
                                 })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("VdWrite/" + std::string(g.name)).c_str(),
                                 [disk, files, every_file](benchmark::State& s) {
                                   settle(every_file);
                                   vd_transfers(s, disk, true);
                                   settle(files);
                                 })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("VdRead/" + std::string(g.name)).c_str(),
                                 [disk](benchmark::State& s) { vd_transfers(s, disk, false); })
        ->UseRealTime();
    benchmark::RegisterBenchmark(("MemberRead/" + std::string(g.name)).c_str(),
                                 [files](benchmark::State& s) { member_transfers(s, files, false); })
        ->UseRealTime();
    const std::filesystem::path first = files.front();
    benchmark::RegisterBenchmark(("MemberRandomRead/" + std::string(g.name)).c_str(),
                                 [first](benchmark::State& s) { member_random(s, first, false); })
        ->Threads(kQueueDepth)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("VdRandomRead/" + std::string(g.name)).c_str(),
                                 [disk](benchmark::State& s) { vd_random(s, disk, false); })
        ->Threads(kQueueDepth)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("MemberRandomWrite/" + std::string(g.name)).c_str(),
                                 [first](benchmark::State& s) { member_random(s, first, true); })
        ->Threads(kQueueDepth)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("VdRandomWrite/" + std::string(g.name)).c_str(),
                                 [disk](benchmark::State& s) { vd_random(s, disk, true); })
        ->Threads(kQueueDepth)
        ->UseRealTime();
    // Member 1 leaves before the first degraded read and comes back for the rebuild.
    const std::string pulled = "bench" + std::to_string(first_drive[i] + 1);
    benchmark::RegisterBenchmark(("DegradedRead/" + std::string(g.name)).c_str(),
                                 [disk, &server, i, pulled](benchmark::State& s) {
                                   static std::map<std::size_t, bool> out;
                                   std::string e;
                                   if (!out[i] && !pull_member(server, i, pulled, &e)) {
                                     s.SkipWithError(e.c_str());
                                     return;
                                   }
                                   out[i] = true;
                                   vd_transfers(s, disk, false);
                                 })
        ->UseRealTime();
    const std::uint64_t member_bytes = server.describe(i).sync_end_pos() * 512;
    benchmark::RegisterBenchmark(("ServerRebuild/" + std::string(g.name)).c_str(),
                                 [&server, i, pulled, member_bytes](benchmark::State& s) {
                                   server_rebuild(s, server, i, pulled, member_bytes);
                                 })
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("Rebuild/" + std::string(g.name)).c_str(),
                                 [mode = rig_modes[i], n = g.members](benchmark::State& s) {
                                   rebuild(s, mode, n);
                                 })
        ->UseManualTime()
        ->Iterations(3);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  disks.clear();
  server.stop();
  return 0;
}
