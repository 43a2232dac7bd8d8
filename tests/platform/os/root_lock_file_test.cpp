// The text of a root's lock file: what a holder writes, and what a reader
// takes from a text it may catch half written or left by an older server.
#include "vornaserver/platform/os/root_lock_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace vorna::os {
namespace {

TEST(RootLockFile, AHolderWritesItsPidAndAddressEachOnALine) {
  EXPECT_EQ(root_lock_text(4242, "127.0.0.1:50056"), "4242\n127.0.0.1:50056\n");
  EXPECT_STREQ(kRootLockName, "vornaserver.lock");
}

TEST(RootLockFile, OnlyWholeLinesAreRead) {
  const struct {
    const char* text;
    std::optional<pid_t> pid;
    std::optional<std::string> address;
  } cases[] = {
      {"4242\n127.0.0.1:50057\n", 4242, "127.0.0.1:50057"},
      {"4242\n127.0.0.1:50057\nleft by a longer record\n", 4242, "127.0.0.1:50057"},
      {"4242\n", 4242, std::nullopt},                   // an older server's
      {"4242\n127.0.0.1:500", 4242, std::nullopt},      // the address being written
      {"4242\n\n", 4242, std::nullopt},
      {"", std::nullopt, std::nullopt},                 // nothing written yet
      {"4242", std::nullopt, std::nullopt},             // the PID being written
      {"\n127.0.0.1:50057\n", std::nullopt, std::nullopt},
      {"42x\n127.0.0.1:50057\n", std::nullopt, std::nullopt},
      {" 42\n", std::nullopt, std::nullopt},
      {"0\n", std::nullopt, std::nullopt},
      {"-7\n", std::nullopt, std::nullopt},
      {"99999999999999999999\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RootLockRecord record = parse_root_lock_text(c.text);
    EXPECT_EQ(record.pid, c.pid);
    EXPECT_EQ(record.address, c.address);
  }
}

TEST(RootLockFile, ReadFromTheStartOfTheOpenFile) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string text = root_lock_text(77, "127.0.0.1:6000");
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const RootLockRecord record = read_root_lock_record(fd);  // the offset stands at the end
  EXPECT_EQ(record.pid, 77);
  EXPECT_EQ(record.address, "127.0.0.1:6000");
  std::fclose(file);
  EXPECT_EQ(read_root_lock_record(-1).pid, std::nullopt);
}

}  // namespace
}  // namespace vorna::os
