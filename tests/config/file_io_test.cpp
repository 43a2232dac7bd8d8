/*
 * Tests read_whole_file and replace_file on paths of the simulated machine, checking the results
 * through the host files behind them. Whichever of the create, write, flush or move steps fails,
 * replace_file must leave the old file and no data.bin.tmp. Failures come back as negated host
 * error codes.
 */
#include "vornaserver/config/file_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

using sim::HostFileOp;

const std::string kPath = "C:\\Program Files\\Brindlemoor\\conf\\data.bin";

class FileIo : public test::SimMachineTest {
 protected:
  // Host location of a file in the simulated conf folder that kPath points into.
  std::filesystem::path host(const std::string& name = "data.bin") const {
    return root() / "Program Files/Brindlemoor/conf" / name;
  }
  std::string contents() const {
    std::ifstream in(host(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FileIo, ReadsWholeFilesAndTrimsOnlyWhenAsked) {
  std::string big(10000, 'x');
  std::ofstream(host(), std::ios::binary) << big << " \t\r\n\r\n";
  std::string out = "stale";
  ASSERT_EQ(read_whole_file(kPath, out, false), 0);
  EXPECT_EQ(out, big + " \t\r\n\r\n");
  // Trimming removes only trailing whitespace, here a space, a tab and two CRLF pairs; out is
  // overwritten each time.
  ASSERT_EQ(read_whole_file(kPath, out, true), 0);
  EXPECT_EQ(out, big);

  std::ofstream(host(), std::ios::binary) << "\r\n";
  ASSERT_EQ(read_whole_file(kPath, out, true), 0);
  EXPECT_EQ(out, "");

  // A missing file gives -2 and a missing directory gives -3.
  EXPECT_EQ(read_whole_file(kPath + ".missing", out, false), -2);
  EXPECT_EQ(read_whole_file("C:\\nowhere\\x", out, false), -3);
}

TEST_F(FileIo, ReplaceWritesTheNewBytesAndLeavesNoTemporary) {
  // The embedded NUL checks that bytes are written by length, not as a C string.
  std::string bytes("a\0b", 3);
  ASSERT_EQ(replace_file(kPath, bytes), 0);
  EXPECT_EQ(contents(), bytes);
  ASSERT_EQ(replace_file(kPath, "second"), 0);
  EXPECT_EQ(contents(), "second");
  ASSERT_EQ(replace_file(kPath, ""), 0);
  EXPECT_EQ(contents(), "");
  EXPECT_FALSE(std::filesystem::exists(host("data.bin.tmp")));
  EXPECT_EQ(replace_file("C:\\nowhere\\x", "y"), -3);
}

TEST_F(FileIo, FailureAtAnyStepKeepsTheOldFile) {
  constexpr os::DWord kDiskFull = 112;
  for (auto failing : {HostFileOp::kCreate, HostFileOp::kWrite, HostFileOp::kFlush,
                       HostFileOp::kMove}) {
    std::ofstream(host(), std::ios::binary) << "old contents";
    machine().handles().set_host_file_fault([failing](HostFileOp op, std::string_view) {
      // Only the chosen step fails, with error 112, which replace_file returns as -112.
      return op == failing ? kDiskFull : os::err::kSuccess;
    });
    EXPECT_EQ(replace_file(kPath, "new contents, longer than the old"), -112)
        << static_cast<int>(failing);
    // Cleared before the checks, so the next round's setup and the teardown see no fault.
    machine().handles().set_host_file_fault({});
    EXPECT_EQ(contents(), "old contents") << static_cast<int>(failing);
    EXPECT_FALSE(std::filesystem::exists(host("data.bin.tmp"))) << static_cast<int>(failing);
  }
}

}  // namespace
}  // namespace vorna
