// Data written through a virtual drive of the real executable: the GPU's
// engine (on the simulated GPU's threads) stripes it over the member drives
// with its parity, and reads it back whole, degraded and after a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "tests/host/vd_server_test.h"

namespace vorna {
namespace {

using namespace test;

// The pattern's size, in bytes: many rows of every level, and several laps
// of every member's queues (the machine's 4 KiB drive has 256-entry ones).
constexpr std::uint64_t kDataPathPatternBytes = 8ull << 20;

class ServerDataPathTest : public VdServerTest<> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  std::int32_t group_state() {
    vornapi::DriveGroupDescribeRequest request;
    vornapi::DriveGroupDescribeReply reply;
    const grpc::Status status = public_->DriveGroupDescribe(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply.drive_group().state();
  }
};

constexpr std::uint64_t kDataPathDriveBytes = kDataPathPatternBytes + (1 << 20);

// Every level takes the pattern and gives it back, also in pieces that start
// and end inside a block; a second pattern over part of the first leaves the
// rest alone.
class LevelDataPathTest : public ServerDataPathTest,
                          public ::testing::WithParamInterface<vornapi::DriveGroupMode> {};

TEST_P(LevelDataPathTest, WritesAndReadsBackThroughAVirtualDrive) {
  ASSERT_NO_FATAL_FAILURE(build_four(GetParam(), kDataPathDriveBytes));
  ASSERT_TRUE(vd_ok("vd-write", 0, kDataPathPatternBytes, 11));
  ASSERT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 11));
  // Not every seed's pattern matches: a read of the wrong one fails.
  EXPECT_NE(vd_line("vd-read", 0, 65536, 12), "ok");
  ASSERT_TRUE(vd_ok("vd-write", 4096 * 5 + 1024, 4096 * 9 + 512, 13));
  EXPECT_TRUE(vd_ok("vd-read", 4096 * 5 + 1024, 4096 * 9 + 512, 13));
  EXPECT_TRUE(vd_ok("vd-read", 0, 4096 * 5 + 1024, 11));
  EXPECT_TRUE(vd_ok("vd-read", 4096 * 14 + 1536, kDataPathPatternBytes - (4096 * 14 + 1536), 11));
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelDataPathTest,
                         ::testing::Values(vornapi::DGM_RAID0, vornapi::DGM_RAID1, vornapi::DGM_RAID10,
                                           vornapi::DGM_RAID5, vornapi::DGM_RAID6),
                         [](const auto& info) { return vornapi::DriveGroupMode_Name(info.param); });

// RAID5 over four drives: the pattern survives a member pulled out and a
// restart of the server.
TEST_F(ServerDataPathTest, Raid5ReadsBackDegradedAndAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(build_four(vornapi::DGM_RAID5, kDataPathDriveBytes));
  ASSERT_TRUE(vd_ok("vd-write", 0, kDataPathPatternBytes, 21));
  ASSERT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 21));

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 21));

  ASSERT_EQ(control("unplug nvme2"), "ok");
  EXPECT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 21));
  // Writes go on degraded, and read back through the parity.
  ASSERT_TRUE(vd_ok("vd-write", 0, 256 << 10, 22));
  EXPECT_TRUE(vd_ok("vd-read", 0, 256 << 10, 22));
  EXPECT_TRUE(vd_ok("vd-read", 256 << 10, kDataPathPatternBytes - (256 << 10), 21));
}

// A group that could not trim every member when it was made initialises in
// the background while its virtual drive is in use; a server that dies then
// finds the data where it was written when it starts again.
TEST_F(ServerDataPathTest, DataWrittenWhileInitialisingSurvivesAnUncleanStop) {
  ASSERT_EQ(control("kernel_driver IOCTL_PCI_NVME_DEALLOC 31 1"), "ok");
  ASSERT_NO_FATAL_FAILURE(build_four(vornapi::DGM_RAID5, kDataPathDriveBytes, vornapi::DGIT_DEFAULT));
  ASSERT_EQ(group_state(), vornapi::DGS_INIT) << log();
  ASSERT_TRUE(vd_ok("vd-write", 0, kDataPathPatternBytes, 41));

  server_->signal(SIGKILL);
  server_->wait();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(group_state(), vornapi::DGS_INIT) << "initialised again, from the start";
  EXPECT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 41));
}

// RAID6 over four drives keeps the data with two members gone.
TEST_F(ServerDataPathTest, Raid6ReadsBackWithTwoMembersRemoved) {
  ASSERT_NO_FATAL_FAILURE(build_four(vornapi::DGM_RAID6, kDataPathDriveBytes));
  ASSERT_TRUE(vd_ok("vd-write", 0, kDataPathPatternBytes, 31));
  ASSERT_EQ(control("unplug nvme0"), "ok");
  EXPECT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 31));
  ASSERT_EQ(control("unplug nvme3"), "ok");
  EXPECT_TRUE(vd_ok("vd-read", 0, kDataPathPatternBytes, 31));
}

}  // namespace
}  // namespace vorna
