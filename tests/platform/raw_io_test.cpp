#include "vornaserver/platform/raw_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/storage_fixture.h"

namespace vorna {
namespace {

using spdlog::level::err;

class RawIo : public test::StorageTest {
 protected:
  std::vector<test::ProbeCall> transfers() {
    std::vector<test::ProbeCall> out;
    for (auto& c : probe_calls()) {
      if (c.kind != "open" && c.kind != "ioctl") out.push_back(c);
    }
    return out;
  }
};

TEST_F(RawIo, ShortTransfersAreWidenedToOnePage) {
  char buffer[512];
  ASSERT_EQ(dev_rw_at(kProbePath, buffer, 4096, sizeof(buffer), true), 0);
  auto calls = transfers();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "seek");
  EXPECT_EQ(calls[0].offset, 4096u);
  EXPECT_EQ(calls[1].kind, "read");
  EXPECT_EQ(calls[1].length, 4096u);
  EXPECT_EQ(std::string(buffer, 512), std::string(512, '\xAB'));

  // A write of 100 bytes at offset 0: no seek, the bytes and 3996 zeros.
  const std::string bytes(100, 'w');
  ASSERT_EQ(dev_rw_at(kProbePath, const_cast<char*>(bytes.data()), 0, bytes.size(), false), 0);
  calls = transfers();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].kind, "write");
  std::vector<std::uint8_t> expected(4096, 0);
  std::memcpy(expected.data(), bytes.data(), bytes.size());
  EXPECT_EQ(calls[2].in, expected);

  // 4096 bytes and more go straight through.
  std::vector<char> big(8192, 'b');
  ASSERT_EQ(dev_rw_at(kProbePath, big.data(), 8192, big.size(), false), 0);
  calls = transfers();
  EXPECT_EQ(calls.back().length, 8192u);
}

TEST_F(RawIo, DataReachesTheDiskAndReadsBack) {
  const auto path = disk_path("sys");
  std::vector<char> out(8192);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7);
  ASSERT_EQ(dev_rw_at(path, out.data(), 1 << 20, out.size(), false), 0);
  std::vector<char> in(8192);
  ASSERT_EQ(dev_rw_at(path, in.data(), 1 << 20, in.size(), true), 0);
  EXPECT_EQ(in, out);
}

// A transfer shorter than a page, widened to one, may meet the end of the
// disk: every byte asked for moved, so it succeeds.
TEST_F(RawIo, AShortTransferNearTheEndOfADiskMovesTheCallersBytes) {
  const auto path = disk_path("data");
  const std::uint64_t last_bytes = (128ull << 20) - 512;
  std::vector<char> out(512);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 3 + 1);
  ASSERT_EQ(dev_rw_at(path, out.data(), last_bytes, out.size(), false), 0);
  std::vector<char> in(512);
  ASSERT_EQ(dev_rw_at(path, in.data(), last_bytes, in.size(), true), 0);
  EXPECT_EQ(in, out);
  std::vector<char> head(100);
  ASSERT_EQ(dev_rw_at(path, head.data(), last_bytes, head.size(), true), 0);
  EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 100), head);
}

TEST_F(RawIo, FailuresAreReported) {
  char buffer[4096];
  // More than one transfer can carry is refused before the device is touched.
  EXPECT_EQ(dev_rw_at(kProbePath, buffer, 0, 0x100000000ull, true), -22);
  EXPECT_TRUE(probe_calls().empty());

  EXPECT_EQ(dev_rw_at("\\\\?\\absent", buffer, 0, sizeof(buffer), true), -13);
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile \\\\?\\absent: 2"));

  // A transfer that runs past the end of the disk moves fewer bytes: an error.
  const auto path = disk_path("data");
  std::vector<char> two_pages(8192);
  const std::uint64_t last_page = (128ull << 20) - 4096;
  EXPECT_EQ(dev_rw_at(path, two_pages.data(), last_page, two_pages.size(), true), -5);
  EXPECT_TRUE(log.contains(err, "Failed to read offset(134213632)-(8192)bytes => only 4096 bytes moved"));

  // A short read within the last page moves fewer than the widened 4096
  // bytes: still short of what was asked when the asked bytes pass the end.
  std::vector<char> tail(600);
  EXPECT_EQ(dev_rw_at(path, tail.data(), (128ull << 20) - 512, tail.size(), true), -5);

  machine().storage().faults("data")->io().fail({false, true, 1 << 20, 4096}, 1117, sim::kAlways);
  EXPECT_EQ(dev_rw_at(path, buffer, 1 << 20, sizeof(buffer), false), -5);
  EXPECT_TRUE(log.contains(err, "Failed to write offset(1048576)-(4096)bytes => 1117"));
  EXPECT_EQ(dev_rw_at(path, buffer, 1 << 20, sizeof(buffer), true), 0);

  machine().storage().set_present("data", false);
  EXPECT_EQ(dev_rw_at(path, buffer, 0, sizeof(buffer), true), -13);
}

}  // namespace
}  // namespace vorna
