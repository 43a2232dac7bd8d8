/*
 * Exercises os_exec and the small platform helpers on a simulated machine. Each os_exec test
 * registers a program under a command name, runs it and checks the captured text, the exit status,
 * the machine's command log, the logged failure texts and how many handles stay open. The last
 * tests check close_handle_slot, the fixed results of the unsupported calls, and that sleeps are
 * counted by the machine's clock instead of waiting.
 */
#include "vornaserver/platform/exec.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

class OsExec : public test::SimMachineTest {};

TEST_F(OsExec, CapturesOutputAndExitStatus) {
  // Registered as dmsetup, the program still runs for "dmsetup.exe status". It prints its second
  // argument, so "status" must arrive at argv[1], and its return value 3 becomes the reported
  // status.
  machine().processes().add_program(
      "dmsetup", [](const std::vector<std::string>& argv, sim::ProgramOutput& out) {
        out.write("ran " + argv.at(1) + "\n");
        return sim::DWord{3};
      });
  // Seeded with "stale" so the check below proves os_exec replaces the string rather than
  // appending to it.
  std::string output = "stale";
  std::uint32_t status = 0;
  EXPECT_EQ(os_exec("dmsetup.exe status", output, &status), 0);
  EXPECT_EQ(output, "ran status\n");
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(machine().processes().command_log(), std::vector<std::string>{"dmsetup.exe status"});
}

TEST_F(OsExec, SilentCommandGivesEmptyOutput) {
  machine().processes().add_program("quiet", [](auto&, auto&) { return sim::DWord{0}; });
  std::string output = "stale";
  EXPECT_EQ(os_exec("quiet", output), 0);
  EXPECT_EQ(output, "");
}

// Far more than the pipe holds: read while the command runs, nothing lost.
TEST_F(OsExec, LargeOutputDoesNotStall) {
  std::string expected;
  // Builds 20000 numbered lines. The program returns 1 if its write fails, so a cut pipe would
  // show in the status as well as in the text.
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
  machine().processes().add_program("chatty", [&](auto&, sim::ProgramOutput& out) {
    return out.write(expected) ? sim::DWord{0} : sim::DWord{1};
  });
  std::string output;
  // Seeded with 7 so the final check proves a successful run writes the status.
  std::uint32_t status = 7;
  EXPECT_EQ(os_exec("chatty", output, &status), 0);
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_EQ(output, expected);
  EXPECT_EQ(status, 0u);
}

TEST_F(OsExec, EachPieceEndsAtItsFirstZeroByte) {
  machine().processes().add_program("zeros", [](auto&, sim::ProgramOutput& out) {
    // A 64-byte piece with a zero at index 10, followed by the 4-byte piece "tail".
    std::string first(64, 'a');
    first[10] = '\0';
    out.write(first);
    out.write(std::string("tail", 4));
    return sim::DWord{0};
  });
  std::string output;
  ASSERT_EQ(os_exec("zeros", output), 0);
  // The pipe may deliver the bytes in any split, but a zero byte always cuts its piece.
  EXPECT_EQ(output.rfind(std::string(10, 'a'), 0), 0u);
  EXPECT_EQ(output.find('\0'), std::string::npos);
  EXPECT_TRUE(output.ends_with("tail"));
}

TEST_F(OsExec, MissingProgramFailsWithItsTexts) {
  test::LogCapture logs;
  std::string output = "untouched";
  // No program is registered under this name, so the launch fails with -40. The output keeps its
  // old text, and both the command and the launch error are logged.
  EXPECT_EQ(os_exec("diskperf.exe -N >nul 2>&1", output), -40);
  EXPECT_EQ(output, "untouched");
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "os_exec (diskperf.exe -N >nul 2>&1)\n"));
  EXPECT_TRUE(logs.contains(spdlog::level::err, "os_exec launch failed. (2)\n"));
  EXPECT_EQ(machine().handles().open_handle_count(), 0u) << "both pipe ends released";
}

TEST_F(OsExec, HandleSlotsAndFixedResults) {
  os::Handle empty = os::kInvalidHandle;
  // Slots holding the invalid or the null handle are left as they are; only a live handle is
  // closed and reset to invalid.
  close_handle_slot(&empty);
  EXPECT_EQ(empty, os::kInvalidHandle);
  os::Handle zero = os::kNullHandle;
  close_handle_slot(&zero);
  EXPECT_EQ(zero, os::kNullHandle);
  os::Handle r, w;
  ASSERT_TRUE(machine().handles().create_pipe(&r, &w, 0));
  close_handle_slot(&r);
  close_handle_slot(&w);
  EXPECT_EQ(r, os::kInvalidHandle);
  // A count of zero shows that both pipe ends were closed, not only r.
  EXPECT_EQ(machine().handles().open_handle_count(), 0u);

  EXPECT_EQ(platform_unsupported_op(1, "dg"), -130);
  EXPECT_EQ(platform_unsupported(), -1);
}

TEST_F(OsExec, SleepsGoThroughTheClock) {
  const auto before = machine().clock().total_slept();
  sleep_seconds(2);
  sleep_ms(125);
  // The negative sleep adds nothing: 2 s plus 125 ms gives exactly 2125 ms.
  sleep_ms(-1);
  EXPECT_EQ(machine().clock().total_slept() - before, std::chrono::milliseconds(2125));
}

}  // namespace
}  // namespace vorna
