// A RAID5 group of the real executable loses a member and rebuilds onto a
// hotspare by itself: the data reads back while the group runs degraded and
// while it rebuilds, the spare ends up holding the blocks the lost member
// held (and each row's parity holds), and the group comes back whole after
// a restart of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/vd_server_test.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The pattern: many laps of every member's queues and thousands of rows.
constexpr std::uint64_t kRebuildPatternBytes = 64ull << 20;
constexpr std::uint64_t kRebuildDriveBytes = kRebuildPatternBytes + (1 << 20);
// A rebuild walks every member block of the group, whatever the virtual
// drives use: namespaces of this size (32 MiB of each for the group, room
// for the pattern, the driver keeping the last 64 MiB) keep that walk short.
constexpr const char* kNamespaceSize = "96MiB";
constexpr std::uint64_t kBlockBytes = 4096;
// Blocks of the virtual drive in each row of RAID5 over four members.
constexpr std::uint64_t kRowBlocks = 3;

// The default machine with smaller namespaces and a fifth NVMe controller
// (a twin of nvme2, the spare to be).
std::string machine_with_a_spare() {
  std::string yaml = sim::kDefaultMachineYaml;
  for (std::size_t at = yaml.find("size: 1GiB"); at != std::string::npos; at = yaml.find("size: 1GiB", at)) {
    yaml.replace(at, 10, std::string("size: ") + kNamespaceSize);
  }
  const std::string fifth = std::string(R"(  - id: nvme4
    pci_address: '0000:07:00.0'
    slot_address: '0000:00:07.0'
    numa_node: 0
    driver: inbox
    vendor_id: 0x1e5a
    device_id: 0x5001
    subsystem_id: 0x0001
    serial: 'VSN0000000000000005'
    model: 'Simulated NVMe 1G'
    firmware: 'VS1.0.0'
    subnqn: 'nqn.2023-06.dev.vornasim:nvme:VSN0000000000000005'
    mdts: 7
    oacs: 0x0008
    oncs: 0x000d
    vwc: 1
    smart: {temperature: 312, percentage_used: 1, power_on_hours: 10}
    namespaces:
      - {nsid: 1, size: )") + kNamespaceSize + R"(, lbads: 9, dlfeat: 1, eui64: '1e5a000000000005'}

)";
  const std::size_t scsi = yaml.find("# SCSI disks");
  if (scsi == std::string::npos) return {};
  yaml.insert(scsi, fifth);
  return yaml;
}

std::string serial_of(int controller) { return "VSN000000000000000" + std::to_string(controller + 1); }

class ServerRebuildTest : public VdServerTest<> {
 protected:
  void SetUp() override {
    const std::string yaml = machine_with_a_spare();
    ASSERT_FALSE(yaml.empty());
    machine_ = root_.path() / "machine.yaml";
    std::ofstream(machine_) << yaml;
    ASSERT_NO_FATAL_FAILURE(start());
  }

  std::filesystem::path backing_of(int controller) const {
    return disks() / ("nvme" + std::to_string(controller) + "n1.img");
  }

  // Claims all five NVMe drives; the PD id of each controller (by index).
  void claim_all() {
    vornapi::NVMeDriveListReply nvme;
    ASSERT_TRUE(public_->NVMeDriveList(context().get(), {}, &nvme).ok()) << log();
    ASSERT_EQ(nvme.nvme_drives_size(), 5);
    vornapi::PhysicalDriveCreateRequest claim;
    for (const auto& drive : nvme.nvme_drives()) claim.add_nvme_devs(drive.nqn());
    vornapi::PhysicalDriveCreateReply claimed;
    ASSERT_TRUE(public_->PhysicalDriveCreate(context().get(), claim, &claimed).ok()) << log();
    for (const auto& pd : claimed.pds()) ASSERT_EQ(pd.code(), 0) << pd.error_message();
    vornapi::PhysicalDriveListRequest all;
    all.set_all(true);
    vornapi::PhysicalDriveListReply listed;
    ASSERT_TRUE(public_->PhysicalDriveList(context().get(), all, &listed).ok()) << log();
    for (int c = 0; c < 5; ++c) {
      for (const auto& pd : listed.physical_drives()) {
        if (pd.serial() == serial_of(c)) pd_of_[c] = pd.pd_id();
      }
      ASSERT_EQ(pd_of_.count(c), 1u) << "no PD for nvme" << c;
    }
  }

  vornapi::PhysicalDriveDetailInfo drive(int controller) {
    vornapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_of_.at(controller));
    vornapi::PhysicalDriveDescribeReply reply;
    const grpc::Status status = public_->PhysicalDriveDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.physical_drive_detail();
  }

  std::map<int, std::int32_t> pd_of_;
};

// Member block r of every member sits at byte r * 4096 of its namespace,
// whatever the drive's LBA size (the driver keeps the namespace's tail for
// its metadata, beyond the blocks a group uses).
class MemberFile {
 public:
  explicit MemberFile(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  bool open() const { return static_cast<bool>(in_); }
  // Blocks [first, first + count) into `out`; false on a short file.
  bool read(std::uint64_t first, std::uint64_t count, std::vector<char>& out) {
    out.resize(count * kBlockBytes);
    in_.seekg(static_cast<std::streamoff>(first * kBlockBytes));
    in_.read(out.data(), static_cast<std::streamsize>(out.size()));
    return in_.gcount() == static_cast<std::streamsize>(out.size());
  }

 private:
  std::ifstream in_;
};

constexpr std::uint64_t kBlocksPerRead = 256;

// Member blocks [0, blocks) of two members the same, byte for byte.
::testing::AssertionResult same_blocks(const std::filesystem::path& a, const std::filesystem::path& b,
                                       std::uint64_t blocks) {
  MemberFile fa(a), fb(b);
  if (!fa.open() || !fb.open()) return ::testing::AssertionFailure() << "cannot open " << a << " or " << b;
  std::vector<char> ba, bb;
  for (std::uint64_t at = 0; at < blocks; at += kBlocksPerRead) {
    const std::uint64_t n = std::min(kBlocksPerRead, blocks - at);
    if (!fa.read(at, n, ba) || !fb.read(at, n, bb)) return ::testing::AssertionFailure() << "short file";
    if (ba != bb) {
      std::size_t i = 0;
      while (ba[i] == bb[i]) ++i;
      return ::testing::AssertionFailure() << "first difference in member block " << at + i / kBlockBytes;
    }
  }
  return ::testing::AssertionSuccess();
}

// In member blocks [0, blocks) of a RAID5 group every row's blocks XOR to
// zero: each member holds the parity of the others' blocks.
::testing::AssertionResult rows_hold_parity(const std::vector<std::filesystem::path>& members,
                                            std::uint64_t blocks) {
  std::vector<MemberFile> files;
  for (const auto& path : members) {
    files.emplace_back(path);
    if (!files.back().open()) return ::testing::AssertionFailure() << "cannot open " << path;
  }
  std::vector<char> sum, one;
  for (std::uint64_t at = 0; at < blocks; at += kBlocksPerRead) {
    const std::uint64_t n = std::min(kBlocksPerRead, blocks - at);
    if (!files[0].read(at, n, sum)) return ::testing::AssertionFailure() << "short file";
    for (std::size_t m = 1; m < files.size(); ++m) {
      if (!files[m].read(at, n, one)) return ::testing::AssertionFailure() << "short file";
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= one[i];
    }
    for (std::size_t i = 0; i < sum.size(); ++i) {
      if (sum[i] != 0) return ::testing::AssertionFailure() << "row " << at + i / kBlockBytes << " breaks parity";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ServerRebuildTest, Raid5RebuildsOntoAHotspareAndKeepsItsDataOverARestart) {
  ASSERT_NO_FATAL_FAILURE(claim_all());
  constexpr int kLost = 2;
  constexpr int kSpare = 4;

  vornapi::DriveGroupCreateRequest create;
  for (int c = 0; c < 4; ++c) create.add_pd_ids(static_cast<std::uint32_t>(pd_of_[c]));
  create.set_mode(vornapi::DGM_RAID5);
  create.set_init_type(vornapi::DGIT_FORCE_CLEAN);
  vornapi::DriveGroupCreateReply made;
  const grpc::Status g = public_->DriveGroupCreate(context().get(), create, &made);
  ASSERT_TRUE(g.ok()) << g.error_message() << log();
  ASSERT_EQ(made.dg_id(), 0);
  vornapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(0);
  vd.set_size(kRebuildDriveBytes);
  vornapi::VirtualDriveCreateReply created;
  const grpc::Status v = public_->VirtualDriveCreate(context().get(), vd, &created);
  ASSERT_TRUE(v.ok()) << v.error_message() << log();

  ASSERT_TRUE(vd_ok("vd-write", 0, kRebuildPatternBytes, 41));
  ASSERT_TRUE(vd_ok("vd-read", 0, kRebuildPatternBytes, 41));

  vornapi::PhysicalDriveEditRequest spare;
  spare.set_pd_id(pd_of_[kSpare]);
  spare.set_attr("hotspare");
  spare.set_val("0");
  vornapi::PhysicalDriveEditReply edited;
  const grpc::Status h = public_->PhysicalDriveEdit(context().get(), spare, &edited);
  ASSERT_TRUE(h.ok()) << h.error_message() << log();
  ASSERT_EQ(group().state(), vornapi::DGS_OPTIMAL);

  ASSERT_EQ(control("unplug nvme" + std::to_string(kLost)), "ok");
  // The spare takes over at once: this write and the reads meet the group
  // degraded or (mostly) with its rebuild under way. The write lands in the
  // virtual drive's last MiB, past the pattern.
  ASSERT_TRUE(vd_ok("vd-write", kRebuildPatternBytes, kRebuildDriveBytes - kRebuildPatternBytes, 42));
  EXPECT_TRUE(vd_ok("vd-read", 0, kRebuildPatternBytes, 41));
  EXPECT_TRUE(vd_ok("vd-read", kRebuildPatternBytes, kRebuildDriveBytes - kRebuildPatternBytes, 42));

  // The spare is rebuilt to the end and the group is whole again.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  vornapi::DriveGroupInfo now;
  vornapi::PhysicalDriveDetailInfo spare_now;
  bool whole = false;
  while (!whole && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    now = group();
    spare_now = drive(kSpare);
    whole = now.state() == vornapi::DGS_OPTIMAL && spare_now.state() == vornapi::PDS_ONLINE &&
            spare_now.dg_id() == 0;
  }
  ASSERT_TRUE(whole) << "group state " << vornapi::DriveGroupState_Name(now.state()) << ", spare "
                     << vornapi::PhysicalDriveState_Name(spare_now.state()) << " in DG" << spare_now.dg_id()
                     << " at " << spare_now.rebuild_cur_pos() << "/" << spare_now.rebuild_end_pos() << "\n"
                     << log();
  std::vector<std::int32_t> members(now.pd_ids().begin(), now.pd_ids().end());
  EXPECT_EQ(members, (std::vector<std::int32_t>{pd_of_[0], pd_of_[1], pd_of_[kSpare], pd_of_[3]}));
  EXPECT_TRUE(vd_ok("vd-read", 0, kRebuildPatternBytes, 41));
  EXPECT_TRUE(vd_ok("vd-read", kRebuildPatternBytes, kRebuildDriveBytes - kRebuildPatternBytes, 42));

  // Every member block in use: the spare completes each row's parity, and
  // up to the rows of the late write it holds exactly what the lost member
  // held (its file keeps the bytes the group had put there). The virtual
  // drive starts after the group's head row.
  const std::uint64_t rows = now.block_num() / kRowBlocks;
  ASSERT_GT(rows * kBlockBytes, kRebuildPatternBytes / kRowBlocks);
  EXPECT_TRUE(rows_hold_parity({backing_of(0), backing_of(1), backing_of(kSpare), backing_of(3)}, rows));
  const std::uint64_t rows_before_late_write = 1 + kRebuildPatternBytes / kBlockBytes / kRowBlocks;
  EXPECT_TRUE(same_blocks(backing_of(kLost), backing_of(kSpare), rows_before_late_write));

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(group().state(), vornapi::DGS_OPTIMAL);
  EXPECT_TRUE(vd_ok("vd-read", 0, kRebuildPatternBytes, 41));
  EXPECT_TRUE(vd_ok("vd-read", kRebuildPatternBytes, kRebuildDriveBytes - kRebuildPatternBytes, 42));
}

}  // namespace
}  // namespace vorna
