// Members pulled and pushed back again and again under reads and writes of
// known patterns, through the real executable: on every redundant level one
// member and then two (where the level survives two) leave, the group runs
// degraded, they come back and are rebuilt, and every byte read on the way
// (also right after a member returns, while its queues are set up anew and
// the kernels relaunch) is the byte last written there.
//
// Bounded in time: each level cycles for a fixed span after its set-up and
// prints what it did (cycles, reads, writes, bytes compared).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/vd_server_test.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

// How long each level pulls and plugs after its group is built, and the
// fewest cycles it runs whatever the time (the first pulls two members
// where the level allows it).
constexpr auto kCyclingSpan = 7s;
constexpr int kMinCycles = 2;
// A rebuild of the small members takes well under a second on an idle
// machine; a loaded one gets far more.
constexpr auto kRebuildLimit = 90s;

// The virtual drive: regions of known patterns, read and written whole.
constexpr std::uint64_t kRegionBytes = 256 << 10;
constexpr int kRegions = 32;
constexpr std::uint64_t kDriveBytes = kRegionBytes * kRegions;
constexpr int kBaseSeed = 1000;
// Operations after each pull and each plug, and between looks at the group
// while it rebuilds.
constexpr int kOpsPerEvent = 3;
constexpr int kReadsAfterPlug = 8;

// The kinds of member a stress group may mix; each is claimed its own way
// and pulled by its device id on the machine's control socket.
enum class MemberKind { kNvme };

struct MemberSpec {
  MemberKind kind;
  const char* device;  // the machine's id: what "unplug"/"plug" name
};

struct StressCase {
  const char* name;
  vornapi::DriveGroupMode mode;
  std::vector<MemberSpec> members;
  // Members (by place in the group) pulled together, cycle after cycle.
  std::vector<std::vector<int>> pulls;
};
void PrintTo(const StressCase& c, std::ostream* out) { *out << c.name; }

const std::vector<MemberSpec> kFourNvme = {
    {MemberKind::kNvme, "nvme0"}, {MemberKind::kNvme, "nvme1"}, {MemberKind::kNvme, "nvme2"}, {MemberKind::kNvme, "nvme3"}};

// Namespaces just above what the driver keeps for itself (its last 64 MiB):
// 16 MiB of each member for the group, so a rebuild walks little.
constexpr const char* kNamespaceSize = "80MiB";

struct Figures {
  int cycles = 0;
  int one_member_pulls = 0;
  int two_member_pulls = 0;
  std::uint64_t reads = 0;
  std::uint64_t reads_after_plug = 0;
  std::uint64_t writes = 0;
  std::uint64_t bytes_compared = 0;
  std::uint64_t bytes_written = 0;
};

// A drive's serial as the listings give it: padded with blanks.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class MemberPullStressTest : public VdServerTest<::testing::TestWithParam<StressCase>> {
 protected:
  void SetUp() override {
    YAML::Node root = YAML::Clone(sim::MachineDescription::embedded_default().root());
    for (YAML::Node controller : root["nvme_controllers"]) {
      serials_[controller["id"].as<std::string>()] = controller["serial"].as<std::string>();
      for (YAML::Node ns : controller["namespaces"]) ns["size"] = kNamespaceSize;
    }
    machine_ = root_.path() / "machine.yaml";
    std::ofstream(machine_) << YAML::Dump(root);
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Claims the members and builds the group over them in their order, with
  // one virtual drive.
  void build(const StressCase& c) {
    vornapi::NVMeDriveListReply nvme;
    ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
    vornapi::PhysicalDriveCreateRequest claim;
    for (const MemberSpec& m : c.members) {
      switch (m.kind) {
        case MemberKind::kNvme: {
          const std::string& serial = serials_.at(m.device);
          const auto drive = std::find_if(nvme.nvme_drives().begin(), nvme.nvme_drives().end(),
                                          [&](const auto& d) { return trimmed(d.serial()) == serial; });
          ASSERT_NE(drive, nvme.nvme_drives().end()) << m.device;
          claim.add_nvme_devs(drive->nqn());
          break;
        }
      }
    }
    vornapi::PhysicalDriveCreateReply claimed;
    ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
    for (const auto& pd : claimed.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();

    vornapi::PhysicalDriveListRequest all;
    all.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    ASSERT_TRUE(public_->PhysicalDriveList(context().get(), all, &listed).ok()) << log();
    vornapi::DriveGroupCreateRequest group;
    for (const MemberSpec& m : c.members) {
      const auto pd = std::find_if(listed.physical_drives().begin(), listed.physical_drives().end(),
                                   [&](const auto& d) { return trimmed(d.serial()) == serials_.at(m.device); });
      ASSERT_NE(pd, listed.physical_drives().end()) << m.device;
      group.add_pd_ids(static_cast<std::uint32_t>(pd->pd_id()));
    }
    group.set_mode(c.mode);
    group.set_init_type(vornapi::DGIT_FORCE_CLEAN);
    vornapi::DriveGroupCreateReply made;
    const grpc::Status g = public_->DriveGroupCreate(context().get(), group, &made);
    ASSERT_TRUE(g.ok()) << g.error_message() << log();
    ASSERT_EQ(made.dg_id(), 0);
    // Pulls name members by their place: the group keeps the order given.
    const vornapi::DriveGroupInfo info = this->group();
    ASSERT_EQ(std::vector<std::uint32_t>(info.pd_ids().begin(), info.pd_ids().end()),
              std::vector<std::uint32_t>(group.pd_ids().begin(), group.pd_ids().end()));
    vornapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(0);
    vd.set_size(kDriveBytes);
    vornapi::VirtualDriveCreateReply created;
    const grpc::Status v = public_->VirtualDriveCreate(context().get(), vd, &created);
    ASSERT_TRUE(v.ok()) << v.error_message() << log();
  }

  std::uint64_t region_offset(int region) const { return static_cast<std::uint64_t>(region) * kRegionBytes; }

  // Reads a region whole and compares every byte with what was last written.
  void read_region(int region, bool after_plug = false) {
    ASSERT_TRUE(vd_ok("vd-read", region_offset(region), kRegionBytes, seeds_[region]))
        << "region " << region << " (seed " << seeds_[region] << ")" << trail();
    ++figures_.reads;
    if (after_plug) ++figures_.reads_after_plug;
    figures_.bytes_compared += kRegionBytes;
    last_read_ = region;
  }

  void write_region(int region) {
    const int seed = next_seed_++;
    ASSERT_TRUE(vd_ok("vd-write", region_offset(region), kRegionBytes, seed)) << "region " << region << trail();
    seeds_[region] = seed;
    ++figures_.writes;
    figures_.bytes_written += kRegionBytes;
  }

  // A few operations on random regions, two reads for each write.
  void some_io(int count) {
    for (int i = 0; i < count; ++i) {
      const int region = static_cast<int>(rng_() % kRegions);
      if (rng_() % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(write_region(region));
      } else {
        ASSERT_NO_FATAL_FAILURE(read_region(region));
      }
    }
  }

  void pull(const StressCase& c, int member, bool present) {
    const std::string line = std::string(present ? "plug " : "unplug ") + c.members[member].device;
    ASSERT_EQ(control(line), "ok") << line;
    events_.push_back(line);
  }

  vornapi::PhysicalDriveState drive_state(const StressCase& c, int member) {
    vornapi::PhysicalDriveListRequest all;
    all.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    EXPECT_TRUE(public_->PhysicalDriveList(context().get(), all, &listed).ok());
    for (const auto& pd : listed.physical_drives()) {
      if (trimmed(pd.serial()) == serials_.at(c.members[member].device)) return pd.state();
    }
    return vornapi::PDS_UNKNOWN;
  }

  // Until the server has taken a returned member back (rebuilding or
  // online), with I/O between the looks.
  void wait_taken_back(const StressCase& c, int member) {
    const auto deadline = std::chrono::steady_clock::now() + kRebuildLimit;
    for (;;) {
      const auto state = drive_state(c, member);
      if (state == vornapi::PDS_REBUILD || state == vornapi::PDS_ONLINE) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << c.members[member].device << " " << vornapi::PhysicalDriveState_Name(state) << trail();
      ASSERT_NO_FATAL_FAILURE(some_io(1));
      std::this_thread::sleep_for(5ms);
    }
  }

  // Until the group is whole again, with I/O between the looks.
  void wait_rebuilt() {
    const auto deadline = std::chrono::steady_clock::now() + kRebuildLimit;
    vornapi::DriveGroupInfo now;
    for (;;) {
      now = group();
      if (now.state() == vornapi::DGS_OPTIMAL) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "group state " << vornapi::DriveGroupState_Name(now.state()) << trail() << "\n" << log();
      ASSERT_NO_FATAL_FAILURE(some_io(kOpsPerEvent));
      std::this_thread::sleep_for(20ms);
    }
  }

  // One cycle: the members leave one by one with I/O after each, come back
  // one by one with the last region read read again at once, and are rebuilt.
  void cycle(const StressCase& c, const std::vector<int>& members) {
    for (const int m : members) {
      ASSERT_NO_FATAL_FAILURE(pull(c, m, false));
      ASSERT_NO_FATAL_FAILURE(some_io(kOpsPerEvent));
    }
    for (const int m : members) {
      ASSERT_NO_FATAL_FAILURE(pull(c, m, true));
      // Back to back, so that reads are in flight while the drive shows
      // itself to the machine and the server takes it back.
      ASSERT_NO_FATAL_FAILURE(read_region(last_read_, true));
      for (int i = 0; i < kReadsAfterPlug; ++i) {
        ASSERT_NO_FATAL_FAILURE(read_region(static_cast<int>(rng_() % kRegions), true));
      }
      // The next one returns while this one is rebuilt (the kernels busy).
      if (m != members.back()) ASSERT_NO_FATAL_FAILURE(wait_taken_back(c, m));
    }
    ASSERT_NO_FATAL_FAILURE(some_io(kOpsPerEvent));
    ASSERT_NO_FATAL_FAILURE(wait_rebuilt());
    ++figures_.cycles;
    (members.size() == 1 ? figures_.one_member_pulls : figures_.two_member_pulls) += 1;
  }

  // The last pulls and plugs, for a failure's message.
  std::string trail() const {
    std::string text = "\nafter cycle " + std::to_string(figures_.cycles) + ":";
    const std::size_t from = events_.size() > 6 ? events_.size() - 6 : 0;
    for (std::size_t i = from; i < events_.size(); ++i) text += " [" + events_[i] + "]";
    return text;
  }

  std::map<std::string, std::string> serials_;
  std::vector<int> seeds_ = std::vector<int>(kRegions, kBaseSeed);
  int next_seed_ = kBaseSeed + 1;
  int last_read_ = 0;
  std::mt19937 rng_{31};
  std::vector<std::string> events_;
  Figures figures_;
};

TEST_P(MemberPullStressTest, EveryByteReadIsTheByteWrittenWhileMembersLeaveAndReturn) {
  const StressCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(build(c));
  ASSERT_TRUE(vd_ok("vd-write", 0, kDriveBytes, kBaseSeed));
  for (int r = 0; r < kRegions; ++r) ASSERT_NO_FATAL_FAILURE(read_region(r));

  const auto end = std::chrono::steady_clock::now() + kCyclingSpan;
  for (int n = 0; n < kMinCycles || std::chrono::steady_clock::now() < end; ++n) {
    ASSERT_NO_FATAL_FAILURE(cycle(c, c.pulls[static_cast<std::size_t>(n) % c.pulls.size()]));
  }
  // Everything, once more, with every member back.
  for (int r = 0; r < kRegions; ++r) ASSERT_NO_FATAL_FAILURE(read_region(r));

  std::cout << "[ stress   ] " << c.name << ": " << figures_.cycles << " cycles (" << figures_.one_member_pulls
            << " of one member, " << figures_.two_member_pulls << " of two), " << figures_.reads << " reads ("
            << figures_.reads_after_plug << " right after a plug), " << figures_.writes << " writes, "
            << figures_.bytes_compared << " bytes compared, " << figures_.bytes_written << " bytes written"
            << std::endl;
  RecordProperty("cycles", figures_.cycles);
  RecordProperty("reads", static_cast<int>(figures_.reads));
  RecordProperty("bytes_compared", std::to_string(figures_.bytes_compared));
}

// RAID10 mirrors member k on member n-1-k: two members of different pairs
// leave together.
INSTANTIATE_TEST_SUITE_P(stress, MemberPullStressTest,
                         ::testing::Values(StressCase{"RAID6", vornapi::DGM_RAID6, kFourNvme, {{0, 3}, {1}, {2, 1}, {3}}},
                                           StressCase{"RAID5", vornapi::DGM_RAID5, kFourNvme, {{2}, {0}, {3}, {1}}},
                                           StressCase{"RAID10", vornapi::DGM_RAID10, kFourNvme, {{0, 1}, {2}, {3, 2}, {1}}},
                                           StressCase{"RAID1", vornapi::DGM_RAID1, kFourNvme, {{1, 2}, {0}, {3, 0}, {2}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
