// Runs the built executable as a process, as an administrator (or the
// service manager) would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "tests/host/server_process.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

using namespace test;

// A console run listens on the default port. ctest runs the DefaultPort
// tests each in a network of its own (tests/host/CMakeLists.txt), where the
// port is free; run elsewhere, another server may hold it: then the server
// gives up at once and there is nothing to stop.
#define SKIP_UNLESS_LISTENING(root)                                   \
  do {                                                                \
    const auto outcome = wait_for_start(root);                        \
    if (outcome == StartOutcome::kFailed && !in_own_network()) {      \
      GTEST_SKIP() << "the default port is taken";                    \
    }                                                                 \
    ASSERT_EQ(outcome, StartOutcome::kListening);                     \
  } while (false)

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

TEST(Executable, InstallAndUninstallRegisterTheServiceWithTheManager) {
  test::TempDir root;
  EXPECT_EQ(run_server(root.path(), "install").exit_code, 0);
  const auto log = read_all(log_of(root.path()));
  EXPECT_NE(log.find("Service installed successfully"), std::string::npos) << log;
  EXPECT_NE(log.find("Vorna service installed"), std::string::npos);
  EXPECT_NE(read_all(root.path() / "sim" / "services.yaml").find("VornaServer"), std::string::npos);

  const auto removed = run_server(root.path(), "UNINSTALL");
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "Service deleted successfully\n");
  EXPECT_EQ(run_server(root.path(), "uninstall").out, "OpenService failed (1060)\n");
}

TEST(Executable, InstallAndUninstallSayTheyDidOnlyWhenTheyDid) {
  test::TempDir root;
  auto count = [&](const std::string& text) {
    const auto log = read_all(log_of(root.path()));
    size_t found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  // Twice each: the second install finds the service there, the second
  // uninstall finds it gone. Both still end with 0.
  EXPECT_EQ(run_server(root.path(), "install").exit_code, 0);
  EXPECT_EQ(run_server(root.path(), "install").exit_code, 0);
  EXPECT_EQ(count("CreateService failed: 1073"), 1u);
  EXPECT_EQ(count("Vorna service installed"), 1u);
  EXPECT_EQ(run_server(root.path(), "uninstall").exit_code, 0);
  EXPECT_EQ(run_server(root.path(), "uninstall").exit_code, 0);
  EXPECT_EQ(count("Vorna service uninstalled"), 1u);
}

TEST(Executable, WithoutTheManagerTheDispatcherFailsAndTheProcessEndsWithZero) {
  test::TempDir root;
  EXPECT_EQ(run_server(root.path(), "").exit_code, 0);
  EXPECT_NE(read_all(log_of(root.path())).find("StartServiceCtrlDispatcher failed: 1063"),
            std::string::npos);
}

TEST(DefaultPort, AsAServiceItRunsUntilSigtermAndRefusesABadPort) {
  const std::string free = std::to_string(free_port());
  const std::pair<std::string, const char*> cases[] = {
      {free, nullptr},
      {"70000", "Invalid API port 70000, using 50056"},
      {"abc", "Invalid API port 0, using 50056"},
  };
  for (const auto& [port, complaint] : cases) {
    SCOPED_TRACE(port);
    test::TempDir root;
    ServerProcess server(root.path(), {"-p", port}, {"VORNA_SERVICE=1"});
    const auto outcome = wait_for_start(root.path());
    // The refused ports fall back to the default one, which another server
    // may hold outside a network of the test's own: the complaint is what
    // matters there. A service's failed start shows in its reports to the
    // manager, not in the process's exit code.
    if (outcome == StartOutcome::kFailed && complaint != nullptr && !in_own_network()) {
      server.wait();
      const auto log = read_all(log_of(root.path()));
      EXPECT_NE(log.find(complaint), std::string::npos);
      EXPECT_NE(log.find("Failed to start the API server"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(outcome, StartOutcome::kListening);
    EXPECT_NE(read_all(log_of(root.path())).find("Server listening on 127.0.0.1:" +
                                                 (complaint ? std::string("50056") : port)),
              std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    const auto log = read_all(log_of(root.path()));
    EXPECT_NE(log.find("Service control: 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Invalid API port") != std::string::npos, complaint != nullptr);
    if (complaint != nullptr) {
      EXPECT_NE(log.find(complaint), std::string::npos) << log;
    }
  }
}

TEST(DefaultPort, DebugRunsInTheConsoleTakesControlLinesAndStopsOnCtrlC) {
  test::TempDir root;
  const auto socket_path = root.path() / "control";
  ServerProcess server(root.path(), {"debug"}, {"VORNA_CONTROL_SOCKET=" + socket_path.string()});
  SKIP_UNLESS_LISTENING(root.path());
  EXPECT_NE(read_all(log_of(root.path())).find("Server listening on 127.0.0.1:50056"),
            std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A vd line reaches the machine's virtual drives (there is none yet).
  const std::string lines = "registry get_value 2\nfrobnicate\nvd-read 0 0 0 512 1\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  std::string answers;
  char buffer[256];
  while (std::count(answers.begin(), answers.end(), '\n') < 3) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answers.rfind("ok\nerror: ", 0), 0u) << answers;
  EXPECT_TRUE(answers.ends_with("\nerror: no virtual drive 0 of group 0\n")) << answers;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST(DefaultPort, SigtermEndsAConsoleRunAsTheHostEndsAClosedConsole) {
  test::TempDir root;
  ServerProcess server(root.path(), {"debug"}, {});
  SKIP_UNLESS_LISTENING(root.path());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace vorna
