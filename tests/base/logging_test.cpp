/*
 * Tests the server logger and the standard-output redirect on a simulated Windows machine. Sinks
 * made from a console handle and the log path feed a logger installed as spdlog's default. The
 * test logs through that logger, shuts logging down and reads both files from the host side. The
 * redirect tests write through the standard-output handle while a StdoutRedirect is alive, then
 * inspect the stdout log, which gains one timestamp banner per redirect.
 */
#include "vornaserver/base/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/stdout_redirect.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// TearDown shuts logging down again, so an assertion that ends a case early cannot leave the
// server logger installed as the default for later cases.
class ServerLogger : public test::SimMachineTest {
 protected:
  void TearDown() override {
    shutdown_logging();
    test::SimMachineTest::TearDown();
  }
};

// Debug lines reach only the file; info and above reach the console as well.
TEST_F(ServerLogger, LevelsSplitBetweenConsoleAndFile) {
  const auto console_path = root() / "console.txt";
  // In the simulation, C:\console.txt is the host file console_path, which is read back below.
  const os::Handle console =
      os::io().create_file("C:\\console.txt", os::access::kGenericWrite, os::share::kRead,
                           os::disposition::kCreateAlways, 0);
  ASSERT_TRUE(os::is_valid_handle(console));
  {
    // Sinks and logger live in this block, so they are released before shutdown_logging and the
    // file reads. The flush pushes buffered lines out first.
    auto sinks = make_server_log_sinks(console, get_log_path());
    auto logger = install_server_logger(sinks);
    EXPECT_EQ(spdlog::default_logger()->name(), "vorna_server");
    spdlog::debug("only in the file");
    spdlog::info("in both");
    log_debug_text("text {}", "argument");
    log_debug_wtext(u"wide {}", u"\u00e9t\u00e9");
    spdlog::default_logger()->flush();
  }
  shutdown_logging();
  os::io().close_handle(console);
  const auto file = read_all(os::to_host_path(get_log_path()));
  const auto shown = read_all(console_path);
  EXPECT_NE(file.find("only in the file"), std::string::npos);
  EXPECT_NE(file.find("in both"), std::string::npos);
  EXPECT_NE(file.find("text argument"), std::string::npos);
  EXPECT_NE(file.find("wide \u00e9t\u00e9"), std::string::npos);
  EXPECT_NE(file.find("[vorna_server] [debug]"), std::string::npos);
  // The console sink filters out debug lines but passes info.
  EXPECT_EQ(shown.find("only in the file"), std::string::npos);
  EXPECT_NE(shown.find("in both"), std::string::npos);
  EXPECT_EQ(shown.find("\x1b["), std::string::npos) << "no colours outside a terminal";
}

// The redirect points the standard-output handle at the stdout log behind a
// banner, keeps what earlier runs wrote, and lets go of the handle at the end.
TEST_F(ServerLogger, StandardOutputGoesToTheStdoutLogWhileRedirected) {
  const auto log_file = os::to_host_path(get_stdout_log_path());
  // Written before any redirect exists, so it must not reach the stdout log; the payload checks
  // below confirm this.
  write_std_output("lost: no standard output yet\n");
  {
    StdoutRedirect redirect;
    write_std_output("first run\n");
  }
  EXPECT_FALSE(os::is_valid_handle(os::io().get_std_handle(os::std_handle::kOutput)));
  const std::string first = read_all(log_file);
  {
    StdoutRedirect redirect;
    write_std_output("second run\n");
  }
  const std::string both = read_all(log_file);
  // The second redirect appends: the file still starts with everything the first run left.
  ASSERT_EQ(both.rfind(first, 0), 0u) << both;
  for (const auto& [text, run] :
       {std::pair{first, "first run\n"}, {both.substr(first.size()), "second run\n"}}) {
    EXPECT_EQ(text.rfind("========[", 0), 0u) << text;
    // Worked count: the 9 characters of "========[" plus a 19-character stamp shaped
    // YYYY-MM-DD.hh:mm:ss put the closing marker at 28. Its 10 characters end the banner at 38,
    // where the run's own text starts.
    EXPECT_EQ(text.find("]========\n"), 28u) << text;
    EXPECT_EQ(text.substr(38), run);
  }
}

TEST(StdoutBanner, HasTheTimeBetweenMarkers) {
  os::SystemTime t;
  t.year = 2026;
  t.month = 12;
  t.day_of_week = 6;
  t.day = 12;
  t.hour = 5;
  t.minute = 6;
  t.second = 7;
  EXPECT_EQ(stdout_banner(t), "========[2026-12-12.05:06:07]========\n");
}

}  // namespace
}  // namespace vorna
