// Members of every kind carry data: groups of the real executable with a
// SCSI disk, a generic block device or a fake drive beside NVMe drives. Each
// takes a pattern and gives it back, loses its non-NVMe member and reads
// back degraded, gets it back and rebuilds it to optimal, and survives a
// restart; every member's backing file holds the level's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/vd_server_test.h"
#include "vornaserver/sim/control/sim_vd_lines.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr std::uint64_t kMemberBlock = 4096;
// What the kernel driver (NVMe drives) and the server (block kinds) keep
// back at a member's end for the metadata area.
constexpr std::uint64_t kMetadataReserve = 64ull << 20;
constexpr std::uint64_t kDiskBytes = 128ull << 20;
constexpr std::uint64_t kMemberPatternBytes = 4ull << 20;
constexpr std::uint64_t kMemberVdBytes = 8ull << 20;
// What each member of the fake drive's group gives it (restricted_size):
// room for the virtual drive, and its rebuild walks no more than that. (The
// other groups take their members whole: their metadata is checked where an
// unrestricted member keeps it.)
constexpr std::uint64_t kMemberShare = 16ull << 20;
// The part written again while the member is away.
constexpr std::uint64_t kLateOffset = 1ull << 20;
constexpr std::uint64_t kLateBytes = 1ull << 20;
constexpr int kFirstSeed = 61;
constexpr int kLateSeed = 62;
// A rebuild walks 64 MiB of each member here; under load that takes a while.
constexpr auto kMemberRebuildLimit = 180s;

// The embedded machine with disks of 128 MiB: a group gets 64 MiB of each
// member, so a rebuild walks little.
std::string machine_with_small_disks() {
  std::string yaml = sim::kDefaultMachineYaml;
  for (const char* size : {"size: 1GiB", "size: 8GiB"}) {
    for (auto at = yaml.find(size); at != std::string::npos; at = yaml.find(size, at)) {
      yaml.replace(at, std::string(size).size(), "size: 128MiB");
    }
  }
  return yaml;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  if (in.gcount() != static_cast<std::streamsize>(length)) out.clear();
  return out;
}

// The virtual drive's bytes [offset, offset + bytes) as the two patterns
// left them.
std::vector<std::uint8_t> expected_vd_bytes(std::uint64_t offset, std::uint64_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  sim::fill_vd_pattern(kFirstSeed, offset, out);
  const std::uint64_t late_end = kLateOffset + kLateBytes;
  if (offset < late_end && kLateOffset < offset + bytes) {
    const std::uint64_t from = std::max(offset, kLateOffset);
    const std::uint64_t to = std::min(offset + bytes, late_end);
    sim::fill_vd_pattern(kLateSeed, from, std::span(out).subspan(from - offset, to - from));
  }
  return out;
}

// Every block of the pattern sits where the level's layout puts it: member
// block r of every member at byte r * 4096 of its file, whatever the kind
// (512-byte sectors on the block kinds), the virtual drive's block v being
// group block `first + v`. RAID1: every member holds group block b at
// member block b. RAID5 over n members, d = n - 1 data places: place
// b mod d of row b / d sits on member (P + 1 + place) mod n, P on member
// n - 1 - (row mod n), and each row's blocks XOR to zero.
::testing::AssertionResult holds_layout(vornapi::DriveGroupMode mode, const std::vector<std::filesystem::path>& members,
                                        std::uint64_t first) {
  const std::uint64_t n = members.size();
  const std::uint64_t d = mode == vornapi::DGM_RAID1 ? 1 : n - 1;
  for (std::uint64_t v = 0; v < kMemberPatternBytes / kMemberBlock; ++v) {
    const std::uint64_t b = first + v;
    const auto want = expected_vd_bytes(v * kMemberBlock, kMemberBlock);
    std::vector<std::size_t> holders;
    if (mode == vornapi::DGM_RAID1) {
      for (std::size_t m = 0; m < n; ++m) holders.push_back(m);
    } else {
      const std::uint64_t row = b / d;
      const std::uint64_t parity = n - 1 - row % n;
      holders.push_back((parity + 1 + b % d) % n);
    }
    const std::uint64_t member_block = mode == vornapi::DGM_RAID1 ? b : b / d;
    for (const std::size_t m : holders) {
      if (file_bytes(members[m], member_block * kMemberBlock, kMemberBlock) != want) {
        return ::testing::AssertionFailure() << "virtual-drive block " << v << " is not at block " << member_block
                                             << " of " << members[m];
      }
    }
  }
  if (mode == vornapi::DGM_RAID5) {
    const std::uint64_t rows = (first + kMemberPatternBytes / kMemberBlock + d - 1) / d;
    for (std::uint64_t row = 0; row < rows; ++row) {
      std::vector<std::uint8_t> sum(kMemberBlock, 0);
      for (const auto& file : members) {
        const auto block = file_bytes(file, row * kMemberBlock, kMemberBlock);
        if (block.empty()) return ::testing::AssertionFailure() << "short file " << file;
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= block[i];
      }
      if (std::any_of(sum.begin(), sum.end(), [](std::uint8_t x) { return x != 0; })) {
        return ::testing::AssertionFailure() << "row " << row << " breaks parity";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The server's metadata header sits right behind what the member gives its
// group: 64 MiB before the end of each (unrestricted) member.
::testing::AssertionResult metadata_behind_the_group(const std::filesystem::path& member) {
  const auto header = file_bytes(member, kDiskBytes - kMetadataReserve, 16);
  const std::string magic("VornaTech Magic\0", 16);
  if (header.size() == 16 && std::equal(header.begin(), header.end(), magic.begin())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no metadata header 64 MiB before the end of " << member;
}

class ServerBlockMembersTest : public VdServerTest<> {
 protected:
  void SetUp() override {
    machine_ = root_.path() / "machine.yaml";
    std::ofstream(machine_) << machine_with_small_disks();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  std::filesystem::path disk_file(const std::string& id) const { return disks() / (id + ".img"); }
  std::filesystem::path fake_file(int n) const {
    return root_.path() / "sim" / "fake_drives" / ("fake" + std::to_string(n) + ".img");
  }

  static std::string nqn_of(int controller) {
    return "nqn.2023-06.dev.vornasim:nvme:VSN000000000000000" + std::to_string(controller + 1);
  }

  // The WWID of the machine's spare SCSI disk.
  void spare_wwid(std::string& wwid) {
    vornapi::SCSIDriveListReply scsi;
    ASSERT_TRUE(public_->SCSIDriveList(context().get(), {}, &scsi).ok()) << log();
    for (const auto& d : scsi.scsi_drives()) {
      if (lower(d.model()).find("spare") != std::string::npos) wwid = d.wwid();
    }
    ASSERT_FALSE(wwid.empty());
  }

  // The disk the inbox driver shows for nvme3's namespace (its 4 KiB-sector
  // drive), as a generic block device.
  void generic_block_device(std::string& guid) {
    vornapi::NVMeDriveListPathReply paths;
    ASSERT_TRUE(public_->NVMeDriveListPath(context().get(), {}, &paths).ok()) << log();
    for (const auto& path : paths.nvme_paths()) {
      if (lower(path).find("nvme_4") != std::string::npos) guid = "vorna.blk:" + path;
    }
    ASSERT_FALSE(guid.empty());
  }

  void expect_state(std::int32_t pd, vornapi::PhysicalDriveState state) {
    EXPECT_EQ(vornapi::PhysicalDriveState_Name(drive(pd).state()), vornapi::PhysicalDriveState_Name(state));
  }

  // The scenario every kind goes through, `lose` and `bring_back` taking
  // the non-NVMe member `member` away and back.
  void lose_and_rebuild(std::int32_t member, const std::function<void()>& lose,
                        const std::function<void()>& bring_back) {
    ASSERT_TRUE(vd_ok("vd-write", 0, kMemberPatternBytes, kFirstSeed));
    ASSERT_TRUE(vd_ok("vd-read", 0, kMemberPatternBytes, kFirstSeed));
    ASSERT_EQ(group().state(), vornapi::DGS_OPTIMAL) << log();

    ASSERT_NO_FATAL_FAILURE(lose());
    // Read back whole while the group runs without it; the first command
    // that needs the member finds it gone, and the group shows it.
    EXPECT_TRUE(vd_ok("vd-read", 0, kMemberPatternBytes, kFirstSeed));
    vornapi::DriveGroupInfo seen;
    ASSERT_TRUE(wait_for_group(vornapi::DGS_DEGRADED, 30s, &seen))
        << vornapi::DriveGroupState_Name(seen.state()) << "\n" << log();
    ASSERT_TRUE(vd_ok("vd-write", kLateOffset, kLateBytes, kLateSeed));
    EXPECT_TRUE(vd_ok("vd-read", kLateOffset, kLateBytes, kLateSeed));

    ASSERT_NO_FATAL_FAILURE(bring_back());
    ASSERT_TRUE(wait_for_group(vornapi::DGS_OPTIMAL, kMemberRebuildLimit, &seen))
        << vornapi::DriveGroupState_Name(seen.state()) << "\n" << log();
    expect_state(member, vornapi::PDS_ONLINE);
    EXPECT_TRUE(vd_ok("vd-read", 0, kLateOffset, kFirstSeed));
    EXPECT_TRUE(vd_ok("vd-read", kLateOffset, kLateBytes, kLateSeed));
    EXPECT_TRUE(vd_ok("vd-read", kLateOffset + kLateBytes, kMemberPatternBytes - kLateOffset - kLateBytes, kFirstSeed));

    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(wait_for_group(vornapi::DGS_OPTIMAL, 30s, &seen))
        << vornapi::DriveGroupState_Name(seen.state()) << "\n" << log();
    EXPECT_TRUE(vd_ok("vd-read", 0, kLateOffset, kFirstSeed));
    EXPECT_TRUE(vd_ok("vd-read", kLateOffset, kLateBytes, kLateSeed));
    EXPECT_TRUE(vd_ok("vd-read", kLateOffset + kLateBytes, kMemberPatternBytes - kLateOffset - kLateBytes, kFirstSeed));
  }
};

TEST_F(ServerBlockMembersTest, Raid1OfAnNvmeDriveAndTheSpareScsiDisk) {
  std::string wwid;
  ASSERT_NO_FATAL_FAILURE(spare_wwid(wwid));
  std::vector<std::int32_t> pds;
  ASSERT_NO_FATAL_FAILURE(claim({nqn_of(0), wwid}, pds));
  ASSERT_NO_FATAL_FAILURE(build_group(vornapi::DGM_RAID1, pds, kMemberVdBytes));

  ASSERT_NO_FATAL_FAILURE(lose_and_rebuild(
      pds[1], [&] { ASSERT_EQ(control("unplug spare"), "ok"); },
      [&] { ASSERT_EQ(control("plug spare"), "ok"); }));

  const std::vector<std::filesystem::path> members = {disk_file("nvme0n1"), disk_file("spare")};
  EXPECT_TRUE(holds_layout(vornapi::DGM_RAID1, members, vd_first_block()));
  for (const auto& m : members) EXPECT_TRUE(metadata_behind_the_group(m));
}

TEST_F(ServerBlockMembersTest, Raid5OfThreeNvmeDrivesAndAGenericBlockDevice) {
  std::string block;
  ASSERT_NO_FATAL_FAILURE(generic_block_device(block));
  std::vector<std::int32_t> pds;
  ASSERT_NO_FATAL_FAILURE(claim({nqn_of(0), nqn_of(1), nqn_of(2), block}, pds));
  ASSERT_NO_FATAL_FAILURE(build_group(vornapi::DGM_RAID5, pds, kMemberVdBytes));

  // The block device is nvme3's namespace disk: pulling the controller takes it along.
  ASSERT_NO_FATAL_FAILURE(lose_and_rebuild(
      pds[3], [&] { ASSERT_EQ(control("unplug nvme3"), "ok"); },
      [&] { ASSERT_EQ(control("plug nvme3"), "ok"); }));

  const std::vector<std::filesystem::path> members = {disk_file("nvme0n1"), disk_file("nvme1n1"),
                                                      disk_file("nvme2n1"), disk_file("nvme3n1")};
  EXPECT_TRUE(holds_layout(vornapi::DGM_RAID5, members, vd_first_block()));
  for (const auto& m : members) EXPECT_TRUE(metadata_behind_the_group(m));
}

// A fake drive has no device to pull: the machine's driver stops answering
// its queues ("unplug fake:0"), the engine finds it gone at the first
// command that needs it, and the server takes it offline; the administrator
// brings it back online once it answers again ("plug fake:0").
TEST_F(ServerBlockMembersTest, Raid1OfAnNvmeDriveAndAFakeDrive) {
  std::vector<std::int32_t> pds;
  // The fake drive as large as the NVMe drive gives.
  ASSERT_NO_FATAL_FAILURE(claim({nqn_of(0), "vorna.fake:0"}, pds, kMemberShare));
  ASSERT_NO_FATAL_FAILURE(build_group(vornapi::DGM_RAID1, pds, kMemberVdBytes));

  ASSERT_NO_FATAL_FAILURE(lose_and_rebuild(
      pds[1], [&] { ASSERT_EQ(control("unplug fake:0"), "ok"); },
      [&] {
        ASSERT_EQ(control("plug fake:0"), "ok");
        expect_state(pds[1], vornapi::PDS_OFFLINE);
        vornapi::PhysicalDriveEditRequest online;
        online.set_pd_id(pds[1]);
        online.set_attr("marker");
        online.set_val("online");
        vornapi::PhysicalDriveEditReply edited;
        const grpc::Status status = public_->PhysicalDriveEdit(context().get(), online, &edited);
        ASSERT_TRUE(status.ok()) << status.error_message();
      }));

  EXPECT_TRUE(holds_layout(vornapi::DGM_RAID1, {disk_file("nvme0n1"), fake_file(0)}, vd_first_block()));
}

}  // namespace
}  // namespace vorna
