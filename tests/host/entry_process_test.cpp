// Runs the built executable as a process, as an administrator would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

struct Run {
  int exit_code;
  std::string out;
};

Run run_server(const std::filesystem::path& root, const std::string& args) {
  const std::string command = "VORNA_ROOT='" + root.string() + "' '" VORNASERVER_BIN "' " + args;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  Run run{-1, {}};
  if (pipe == nullptr) return run;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Executable, VersionPrintsOnStandardOutputAndLogsTheBanner) {
  test::TempDir root;
  const auto run = run_server(root.path(), "-v");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "1.2.6-164.ge8143bdf.ve75\n");
  const auto logs = root.path() / "Program Files" / "Brindlemoor" / "logs";
  const auto log = read_all(logs / "vorna_server.log");
  EXPECT_NE(log.find("[vorna_server] [error] ========VornaServer startup!========"),
            std::string::npos)
      << log;
  const auto stdout_log = read_all(logs / "vorna_server.stdout.log");
  EXPECT_EQ(stdout_log.rfind("========[", 0), 0u) << stdout_log;
  // The console sink writes into the stdout log, not the terminal.
  EXPECT_NE(stdout_log.find("VornaServer startup!"), std::string::npos);

  // A second start appends a new banner rather than replacing the log.
  EXPECT_EQ(run_server(root.path(), "-V").exit_code, 0);
  const auto again = read_all(logs / "vorna_server.stdout.log");
  EXPECT_GT(again.size(), stdout_log.size());
  EXPECT_EQ(again.rfind(stdout_log, 0), 0u);
}

}  // namespace
}  // namespace vorna
