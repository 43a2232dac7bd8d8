// A consistency check through the real executable: a block of one member's
// backing file changes behind the server's back (a silent media corruption),
// a check that stops on errors finds it and says where, a check that fixes
// repairs it, and a third check finds nothing; the data reads back whole.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/event_texts.h"
#include "tests/host/vd_server_test.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"
#include "vornaserver/sim/control/sim_vd_lines.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;
using ::testing::ElementsAre;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kPatternBytes = 4ull << 20;
constexpr int kSeed = 41;
// The virtual drive's block whose stripe (or copy) the test corrupts: well
// inside the pattern, past the first rows.
constexpr std::uint64_t kVdBlock = 70;

// The events a check records, by code.
constexpr std::uint64_t kCcStart = 20027;
constexpr std::uint64_t kCcCompleted = 20030;
constexpr std::uint64_t kCcAbortedStopOnError = 20021;
constexpr std::uint64_t kCcAbortedInconsist = 20022;
constexpr std::uint64_t kDgInconsistFixed = 20028;
constexpr std::uint64_t kDgInconsistFound = 20029;
constexpr std::uint64_t kVdInconsistFixed = 30006;
constexpr std::uint64_t kVdInconsistFound = 30007;

// The default machine with small namespaces: a check walks every row of
// the group, and more than the pattern needs only makes it slower. The
// driver keeps the last 64 MiB of each for its metadata: 8 MiB of each for
// the group.
std::filesystem::path write_small_machine(const std::filesystem::path& dir) {
  YAML::Node root = YAML::Clone(sim::MachineDescription::embedded_default().root());
  for (YAML::Node controller : root["nvme_controllers"]) {
    for (YAML::Node ns : controller["namespaces"]) ns["size"] = "72MiB";
  }
  const auto file = dir / "machine.yaml";
  std::ofstream(file) << YAML::Dump(root);
  return file;
}

struct CheckCase {
  const char* name;
  vornapi::DriveGroupMode mode;
  int data_drives;  // group blocks per row over four members
};
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class ServerCheckTest : public VdServerTest<::testing::TestWithParam<CheckCase>> {
 protected:
  void SetUp() override {
    machine_ = write_small_machine(root_.path());
    ASSERT_NO_FATAL_FAILURE(start());
  }

  std::filesystem::path conf_file() const {
    return root_.path() / "Program Files" / "Brindlemoor" / "conf" / "vorna.conf";
  }

  // Claims the four NVMe drives, builds a group of `mode` over them and a
  // virtual drive; each member's backing file, in the group's member order.
  void build(vornapi::DriveGroupMode mode, std::vector<std::filesystem::path>* members) {
    ASSERT_NO_FATAL_FAILURE(build_four(mode, kPatternBytes));

    // A drive's serial names its controller ("...0001" is nvme0), whose
    // namespace keeps its bytes in <controller>n1.img.
    vornapi::PhysicalDriveListRequest list;
    list.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    ASSERT_TRUE(public_->PhysicalDriveList(context().get(), list, &listed).ok()) << log();
    std::map<int, std::string> serials;
    for (const auto& pd : listed.physical_drives()) serials[pd.pd_id()] = pd.serial();
    vornapi::DriveGroupDescribeRequest one;
    vornapi::DriveGroupDescribeReply described;
    ASSERT_TRUE(public_->DriveGroupDescribe(context().get(), one, &described).ok()) << log();
    for (const int pd_id : described.drive_group().pd_ids()) {
      const std::string& serial = serials[pd_id];
      ASSERT_FALSE(serial.empty()) << pd_id;
      const int number = std::stoi(serial.substr(serial.size() - 4)) - 1;
      members->push_back(disks() / ("nvme" + std::to_string(number) + "n1.img"));
    }
    ASSERT_EQ(members->size(), 4u);
  }

  // The virtual drive's first block in its group, as the configuration keeps it.
  std::uint64_t vd_block_offset() {
    vornapi::VornaConfig stored;
    EXPECT_TRUE(stored.ParseFromString(read_all(conf_file())));
    return stored.dg_map().at(0).virtual_drives_map().at(0).block_offset();
  }

  static std::vector<std::uint8_t> read_block(const std::filesystem::path& file, std::uint64_t block) {
    std::vector<std::uint8_t> bytes(kBlock);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(block * kBlock));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kBlock));
    EXPECT_EQ(static_cast<std::uint64_t>(in.gcount()), kBlock) << file;
    return bytes;
  }
  // Written as a failing medium would: behind the server, in place.
  static void write_block(const std::filesystem::path& file, std::uint64_t block,
                          const std::vector<std::uint8_t>& bytes) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(block * kBlock));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    ASSERT_TRUE(out.good()) << file;
  }

  vornapi::CCTask task() {
    vornapi::CCDescribeReply described;
    EXPECT_TRUE(public_->CCDescribe(context().get(), {}, &described).ok()) << log();
    return described.cur_tasks().at(0);
  }
  bool cc_error() {
    vornapi::DriveGroupDescribeReply described;
    EXPECT_TRUE(public_->DriveGroupDescribe(context().get(), {}, &described).ok()) << log();
    return described.drive_group().cc_error();
  }

  // Starts a check of group 0 with `policy` and waits for the task to end;
  // the task as it was the moment it started, and as it ended.
  void check(vornapi::CCPolicy policy, vornapi::CCTask* started, vornapi::CCTask* ended) {
    vornapi::CCStartManualTaskRequest start;
    start.add_dg_ids(0);
    start.set_policy(policy);
    vornapi::Void done;
    const grpc::Status s = public_->CCStartManualTask(context().get(), start, &done);
    ASSERT_TRUE(s.ok()) << s.error_message() << log();
    *started = task();
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < end;) {
      *ended = task();
      if (!ended->running()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the check did not end\n" << log();
  }

  // The check's events after event `after`, as "code key=value ...".
  std::vector<std::string> check_events(std::uint64_t after) {
    static const std::vector<std::uint64_t> kinds = {
        kCcStart,          kCcCompleted,      kCcAbortedStopOnError, kCcAbortedInconsist,
        kDgInconsistFixed, kDgInconsistFound, kVdInconsistFixed,     kVdInconsistFound};
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply listed;
    EXPECT_TRUE(public_->EventList(context().get(), span, &listed).ok());
    return event_texts(listed, kinds, after);
  }
  // A catalogue entry as EventJson gives it: code, severity, message.
  std::vector<std::string> catalogued(const std::string& name) {
    vornapi::EventJsonReply catalogue;
    EXPECT_TRUE(public_->EventJson(context().get(), {}, &catalogue).ok());
    const auto found = catalogue.eventjson_map().find(name);
    if (found == catalogue.eventjson_map().end()) return {};
    const auto& e = found->second;
    const auto message = e.messages().find("0");
    return {std::to_string(e.code()), e.severity(),
            message == e.messages().end() ? std::string() : message->second};
  }
  std::uint64_t last_event_id() {
    vornapi::EventListRequest span;
    span.set_endtime(std::numeric_limits<std::uint64_t>::max());
    vornapi::EventListReply listed;
    EXPECT_TRUE(public_->EventList(context().get(), span, &listed).ok());
    std::uint64_t last = 0;
    for (const auto& event : listed.event_list()) last = std::max(last, event.id());
    return last;
  }
};

TEST_P(ServerCheckTest, FindsRepairsAndThenPassesACorruptedBlock) {
  const CheckCase& c = GetParam();
  std::vector<std::filesystem::path> members;
  ASSERT_NO_FATAL_FAILURE(build(c.mode, &members));
  ASSERT_TRUE(vd_ok("vd-write", 0, kPatternBytes, kSeed));

  // Where the block lives: group block g is place g mod d of row g / d;
  // member block r of every member is row r. A parity row's P is on member
  // 3 - r mod 4, Q after it, the data places after those.
  const std::uint64_t vd_first = vd_block_offset();
  const std::uint64_t d = static_cast<std::uint64_t>(c.data_drives);
  ASSERT_EQ(vd_first % d, 0u) << "a virtual drive starts on a row";
  const std::uint64_t g = vd_first + kVdBlock;
  const std::uint64_t row = g / d;
  const int parities = c.mode == vornapi::DGM_RAID5 ? 1 : c.mode == vornapi::DGM_RAID6 ? 2 : 0;
  const int p = parities > 0 ? static_cast<int>(3 - row % 4) : 0;
  const int holder = parities > 0 ? (p + parities + static_cast<int>(g % d)) % 4 : 0;
  std::vector<std::uint8_t> written(kBlock);
  sim::fill_vd_pattern(kSeed, kVdBlock * kBlock, written);
  ASSERT_EQ(read_block(members[holder], row), written) << "the block is where the layout puts it";

  // The copy or parity that goes bad: on RAID6 the Q block, on RAID5 the P
  // block, on RAID1 the second copy. The check takes the data (the first
  // copy) as right, so what it rewrites is this one.
  const int victim = parities == 2 ? (p + 1) % 4 : parities == 1 ? p : 1;
  const std::vector<std::uint8_t> good = read_block(members[victim], row);
  std::vector<std::uint8_t> bad = good;
  for (std::size_t i = 100; i < 108; ++i) bad[i] ^= 0x5A;
  ASSERT_NO_FATAL_FAILURE(write_block(members[victim], row, bad));

  // Where the events say the inconsistency lies: the stripe of a parity
  // group, the block of a mirrored one, in the group and in the drive.
  const std::string dg_at = parities > 0 ? std::to_string(row * d) + "~" + std::to_string(row * d + d - 1)
                                         : std::to_string(g);
  const std::string vd_at = parities > 0 ? std::to_string(row * d - vd_first) + "~" +
                                               std::to_string(row * d + d - 1 - vd_first)
                                         : std::to_string(kVdBlock);
  const std::string where = " dg_id=0 dg_offset=" + dg_at + " vd_id=0 vd_offset=" + vd_at;

  // Stopping on errors: the check ends at the block, aborted, the group
  // marked, the block left as it is.
  vornapi::CCTask started, ended;
  std::uint64_t after = last_event_id();
  ASSERT_NO_FATAL_FAILURE(check(vornapi::CCP_STOP_ON_ERROR, &started, &ended));
  EXPECT_TRUE(started.running());
  EXPECT_EQ(started.policy(), vornapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(started.sub_tasks_size(), 1);
  EXPECT_EQ(started.sub_tasks(0).dg_id(), 0u);
  EXPECT_GT(started.sub_tasks(0).end_pos(), 0u);
  EXPECT_EQ(started.sub_tasks(0).end_epoch(), 0);
  ASSERT_EQ(ended.sub_tasks_size(), 1);
  EXPECT_TRUE(ended.sub_tasks(0).aborted());
  EXPECT_EQ(ended.sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_GE(ended.sub_tasks(0).end_epoch(), started.started_epoch());
  EXPECT_GE(ended.end_epoch(), started.started_epoch());
  EXPECT_THAT(check_events(after),
              ElementsAre("20027 dg_id=0", "30007" + where, "20021 dg_id=0"))
      << log();
  EXPECT_TRUE(cc_error());
  EXPECT_EQ(read_block(members[victim], row), bad);
  // The log carries the events' texts with their keys filled in.
  EXPECT_NE(log().find("DG0 inconsistency found at block " + dg_at + ": VD0 block " + vd_at),
            std::string::npos)
      << log();
  EXPECT_THAT(catalogued("bm.raid.vd.1_2_x_inconsist_found"),
              ElementsAre("30007", "critical", "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"));
  EXPECT_THAT(catalogued("bm.raid.vd.1_2_x_inconsist_fixed"),
              ElementsAre("30006", "info", "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"));
  EXPECT_NE(log().find("Consistency Check for Drive Group 0 has been aborted due to the "
                       "'stop_on_error' policy."),
            std::string::npos);

  // Fixing, the policy the manager now holds: the block is written afresh
  // from the data, the check runs to the end and clears the mark.
  vornapi::CCSetPolicyRequest policy;
  policy.set_policy(vornapi::CCP_AUTO_FIX);
  vornapi::Void done;
  ASSERT_TRUE(public_->CCSetPolicy(context().get(), policy, &done).ok()) << log();
  after = last_event_id();
  ASSERT_NO_FATAL_FAILURE(check(vornapi::CCP_NONE, &started, &ended));
  EXPECT_EQ(started.policy(), vornapi::CCP_AUTO_FIX);
  ASSERT_EQ(ended.sub_tasks_size(), 1);
  EXPECT_FALSE(ended.sub_tasks(0).aborted());
  EXPECT_EQ(ended.sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_EQ(ended.sub_tasks(0).cur_pos(), ended.sub_tasks(0).end_pos());
  EXPECT_THAT(check_events(after), ElementsAre("20027 dg_id=0", "30006" + where, "20030 dg_id=0"))
      << log();
  EXPECT_FALSE(cc_error());
  EXPECT_EQ(read_block(members[victim], row), good) << "the block is as it was before it went bad";
  EXPECT_NE(log().find("DG0 inconsistency fixed at block " + dg_at + ": VD0 block " + vd_at),
            std::string::npos);

  // Nothing left to find; the data reads back whole.
  after = last_event_id();
  ASSERT_NO_FATAL_FAILURE(check(vornapi::CCP_NONE, &started, &ended));
  EXPECT_EQ(ended.sub_tasks(0).nr_cc_errors(), 0u);
  EXPECT_FALSE(ended.sub_tasks(0).aborted());
  EXPECT_THAT(check_events(after), ElementsAre("20027 dg_id=0", "20030 dg_id=0")) << log();
  EXPECT_TRUE(vd_ok("vd-read", 0, kPatternBytes, kSeed));
}

// A data block goes bad. Auto-fix gives it back where the row can tell it
// is the bad one (RAID6: the two syndromes point at it); where it cannot
// (RAID5, two copies that differ) the row is only made consistent, the
// block taken as it reads. Either way the check reports the row fixed, and
// a second check finds nothing.
TEST_P(ServerCheckTest, AutoFixGivesBackADataBlockOnlyWhereTheRowLocatesIt) {
  const CheckCase& c = GetParam();
  std::vector<std::filesystem::path> members;
  ASSERT_NO_FATAL_FAILURE(build(c.mode, &members));
  ASSERT_TRUE(vd_ok("vd-write", 0, kPatternBytes, kSeed));
  const std::uint64_t vd_first = vd_block_offset();
  const std::uint64_t d = static_cast<std::uint64_t>(c.data_drives);
  const std::uint64_t g = vd_first + kVdBlock;
  const std::uint64_t row = g / d;
  const int parities = c.mode == vornapi::DGM_RAID5 ? 1 : c.mode == vornapi::DGM_RAID6 ? 2 : 0;
  const int p = parities > 0 ? static_cast<int>(3 - row % 4) : 0;
  // The data block itself: on a mirror the first copy, the one a check
  // compares the others with.
  const int holder = parities > 0 ? (p + parities + static_cast<int>(g % d)) % 4 : 0;
  const std::uint64_t member_block = parities > 0 ? row : g;
  std::vector<std::uint8_t> written(kBlock);
  sim::fill_vd_pattern(kSeed, kVdBlock * kBlock, written);
  ASSERT_EQ(read_block(members[holder], member_block), written);
  std::vector<std::uint8_t> bad = written;
  for (std::size_t i = 2000; i < 2016; ++i) bad[i] ^= static_cast<std::uint8_t>(0x33 + i);
  ASSERT_NO_FATAL_FAILURE(write_block(members[holder], member_block, bad));

  vornapi::CCSetPolicyRequest policy;
  policy.set_policy(vornapi::CCP_AUTO_FIX);
  vornapi::Void done;
  ASSERT_TRUE(public_->CCSetPolicy(context().get(), policy, &done).ok()) << log();
  vornapi::CCTask started, ended;
  std::uint64_t after = last_event_id();
  ASSERT_NO_FATAL_FAILURE(check(vornapi::CCP_NONE, &started, &ended));
  ASSERT_EQ(ended.sub_tasks_size(), 1);
  EXPECT_EQ(ended.sub_tasks(0).nr_cc_errors(), 1u);
  const std::vector<std::string> events = check_events(after);
  ASSERT_EQ(events.size(), 3u) << log();
  EXPECT_EQ(events[1].substr(0, 6), "30006 ") << events[1];

  const bool located = c.mode == vornapi::DGM_RAID6;
  EXPECT_EQ(read_block(members[holder], member_block), located ? written : bad);
  if (located) {
    EXPECT_TRUE(vd_ok("vd-read", 0, kPatternBytes, kSeed));
  } else {
    EXPECT_EQ(vd_line("vd-read", kVdBlock * kBlock, kBlock, kSeed),
              "error: byte " + std::to_string(kVdBlock * kBlock + 2000) + " differs");
  }
  after = last_event_id();
  ASSERT_NO_FATAL_FAILURE(check(vornapi::CCP_NONE, &started, &ended));
  EXPECT_EQ(ended.sub_tasks(0).nr_cc_errors(), 0u);
  EXPECT_THAT(check_events(after), ElementsAre("20027 dg_id=0", "20030 dg_id=0")) << log();
}

// Numbers outside the enumerations, sent as a client may send them: stored
// and shown as sent, while the schedule reads an unknown mode as none and a
// check started with an unknown policy runs to its end with one the GPU acts
// on (here stop-on-error, since the configured policy is unknown too).
class ServerCheckValuesTest : public VdServerTest<> {
 protected:
  void SetUp() override {
    machine_ = write_small_machine(root_.path());
    ASSERT_NO_FATAL_FAILURE(start());
  }
  vornapi::CCDescribeReply describe() {
    vornapi::CCDescribeReply described;
    EXPECT_TRUE(public_->CCDescribe(context().get(), {}, &described).ok()) << log();
    return described;
  }
};

TEST_F(ServerCheckValuesTest, ValuesOutsideTheEnumerationsStartNoScheduleAndACheckEnds) {
  ASSERT_NO_FATAL_FAILURE(build_four(vornapi::DGM_RAID5, kPatternBytes));
  vornapi::Void done;
  const auto ahead = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() + 86400);
  for (const std::int32_t mode : {-1, 536870909}) {
    vornapi::CCSetScheduleModeRequest schedule;
    schedule.set_mode(static_cast<vornapi::CCScheduleMode>(mode));
    schedule.set_base_epoch(ahead);
    ASSERT_TRUE(public_->CCSetScheduleMode(context().get(), schedule, &done).ok()) << log();
    const vornapi::CCDescribeReply described = describe();
    EXPECT_EQ(described.schedule_mode(), mode);
    EXPECT_EQ(described.next_schedule_epoch(), -1) << mode;
  }
  vornapi::CCSetPolicyRequest policy;
  policy.set_policy(static_cast<vornapi::CCPolicy>(58));
  ASSERT_TRUE(public_->CCSetPolicy(context().get(), policy, &done).ok()) << log();
  EXPECT_EQ(describe().cc_policy(), 58);

  vornapi::CCStartManualTaskRequest start;
  start.add_dg_ids(0);
  start.set_policy(static_cast<vornapi::CCPolicy>(256));
  const grpc::Status s = public_->CCStartManualTask(context().get(), start, &done);
  ASSERT_TRUE(s.ok()) << s.error_message() << log();
  EXPECT_EQ(describe().cur_tasks().at(0).policy(), vornapi::CCP_STOP_ON_ERROR);
  vornapi::CCTask ended;
  for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    ended = describe().cur_tasks().at(0);
    if (!ended.running()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(ended.running()) << "the check never ended\n" << log();
  ASSERT_EQ(ended.sub_tasks_size(), 1);
  EXPECT_FALSE(ended.sub_tasks(0).aborted());
  EXPECT_GT(ended.sub_tasks(0).end_pos(), 0u);
  EXPECT_EQ(ended.sub_tasks(0).cur_pos(), ended.sub_tasks(0).end_pos());
}

INSTANTIATE_TEST_SUITE_P(Levels, ServerCheckTest,
                         ::testing::Values(CheckCase{"RAID5", vornapi::DGM_RAID5, 3},
                                           CheckCase{"RAID6", vornapi::DGM_RAID6, 2},
                                           CheckCase{"RAID1", vornapi::DGM_RAID1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
