/*
 * Tests read_file, write_file and write_file_at against simulated storage. Text files live under
 * the fixture's root and are reached through Windows paths, while device paths go to a probe that
 * records each open, seek, write and flush. Reads are checked with and without trimming. Writes
 * are checked for replacing the whole file through a temporary file beside it, and zero writes for
 * their piece sizes and for leaving neighbouring bytes alone.
 */
#include "vornaserver/platform/file_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/platform/storage_fixture.h"

namespace vorna {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

class FileUtil : public test::StorageTest {
 protected:
  // host and win name the same file: host as a host path under root() for direct checks, win as
  // the Windows path the code under test is given.
  std::filesystem::path host(const std::string& name) { return root() / "Program Files/Brindlemoor/conf" / name; }
  std::string win(const std::string& name) { return "C:\\Program Files\\Brindlemoor\\conf\\" + name; }
  std::string host_contents(const std::string& name) {
    std::ifstream in(host(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FileUtil, ReadWithAndWithoutTrim) {
  // Trimming drops the trailing tab, space and both CRLFs but keeps the inner newline and indent,
  // giving "global:\n  key=1".
  const std::string text = "global:\n  key=1\t \r\n\r\n";
  ASSERT_EQ(write_file(win("opts.conf"), text), 0);
  std::string out = "stale";
  ASSERT_EQ(read_file(win("opts.conf"), out, false), 0);
  EXPECT_EQ(out, text);
  ASSERT_EQ(read_file(win("opts.conf"), out, true), 0);
  EXPECT_EQ(out, "global:\n  key=1");

  // More than one 4096-byte piece.
  const std::string big(10000, 'x');
  ASSERT_EQ(write_file(win("big"), big), 0);
  ASSERT_EQ(read_file(win("big"), out, true), 0);
  EXPECT_EQ(out, big);

  // A file of only whitespace trims to the empty string.
  ASSERT_EQ(write_file(win("blank"), " \r\n"), 0);
  ASSERT_EQ(read_file(win("blank"), out, true), 0);
  EXPECT_EQ(out, "");

  // A missing file gives the negated open error, -2, and the log carries the code 2.
  EXPECT_EQ(read_file(win("missing.conf"), out, false), -2);
  EXPECT_TRUE(log.contains(debug, "Failed to open file " + win("missing.conf") + ": 2"));
}

TEST_F(FileUtil, WriteReplacesTheFileInOneStep) {
  // The longer first text checks that the second write leaves no tail of it behind.
  ASSERT_EQ(write_file(win("vorna.conf"), "old contents that are longer"), 0);
  ASSERT_EQ(write_file(win("vorna.conf"), "new"), 0);
  EXPECT_EQ(host_contents("vorna.conf"), "new");
  EXPECT_FALSE(std::filesystem::exists(host("vorna.conf.tmp")));

  // The temporary file cannot be made: the old file stays whole.
  std::filesystem::create_directory(host("vorna.conf.tmp"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_file(win("vorna.conf"), "lost"), -5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to CreateFile\n");
  EXPECT_EQ(host_contents("vorna.conf"), "new");
  std::filesystem::remove(host("vorna.conf.tmp"));

  // The replacement fails (a folder stands in the way): nothing is left behind.
  std::filesystem::create_directory(host("taken"));
  EXPECT_EQ(write_file(win("taken"), "data"), -5);
  EXPECT_TRUE(log.mentions("Failed to replace file " + win("taken")));
  EXPECT_FALSE(std::filesystem::exists(host("taken.tmp")));

  testing::internal::CaptureStdout();
  EXPECT_EQ(write_file("C:\\no\\such\\folder\\x.conf", "data"), -3);
  // Only ends the capture; the printed text is not checked.
  testing::internal::GetCapturedStdout();
}

TEST_F(FileUtil, WriteZerosToADeviceOpensItAsItIs) {
  // Offset 8192, length 10000. The probe must see an open of an existing device, a seek to 8192,
  // zero-filled writes of 4096, 4096 and 1808 bytes, and a final flush.
  ASSERT_EQ(write_file_at(kProbePath, 8192, 10000), 0);
  const auto calls = probe_calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, "open");
  EXPECT_EQ(calls[0].disposition, os::disposition::kOpenExisting);
  EXPECT_EQ(calls[1].kind, "seek");
  EXPECT_EQ(calls[1].offset, 8192u);
  std::vector<std::uint32_t> pieces;
  for (const auto& c : calls) {
    if (c.kind == "write") {
      pieces.push_back(c.length);
      EXPECT_EQ(c.in, std::vector<std::uint8_t>(c.length, 0));
    }
  }
  EXPECT_EQ(pieces, (std::vector<std::uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(calls.back().kind, "flush");

  // An absent device is not created.
  testing::internal::CaptureStdout();
  EXPECT_EQ(write_file_at("\\\\.\\absent", 0, 4096), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to CreateFile\n");

  // On a real disk the bytes around the range stay.
  auto disk = machine().storage().disk("data");
  // Three 4096-byte pages of 0x11. Zeroing the middle page must leave the first and third
  // untouched.
  const std::vector<char> ones(3 * 4096, '\x11');
  ASSERT_EQ(disk->backing().write(0, ones.data(), ones.size()), 0u);
  ASSERT_EQ(write_file_at(disk_path("data"), 4096, 4096), 0);
  std::vector<char> back(3 * 4096);
  ASSERT_EQ(disk->backing().read(0, back.data(), back.size()), 0u);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 4096), std::string(4096, '\x11'));
  EXPECT_EQ(std::string(back.begin() + 4096, back.begin() + 8192), std::string(4096, '\0'));
  EXPECT_EQ(std::string(back.begin() + 8192, back.end()), std::string(4096, '\x11'));
}

TEST_F(FileUtil, WriteZerosToAFileCreatesIt) {
  ASSERT_EQ(write_file(win("cache"), std::string(100, 'c')), 0);
  // The file is recreated, not patched. Offset 10 plus length 5 gives 15 bytes, all zero, and the
  // 100 old bytes are gone.
  ASSERT_EQ(write_file_at(win("cache"), 10, 5), 0);
  EXPECT_EQ(host_contents("cache"), std::string(15, '\0'));
}

}  // namespace
}  // namespace vorna
