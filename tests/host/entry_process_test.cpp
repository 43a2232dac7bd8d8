// Runs the built executable as a process, as an administrator (or the
// service manager) would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sim_fixture.h"

extern char** environ;

namespace vorna {
namespace {

using namespace std::chrono_literals;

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

std::filesystem::path log_of(const std::filesystem::path& root) {
  return root / "Program Files" / "Brindlemoor" / "logs" / "vorna_server.log";
}

// The server started in the background with extra environment entries.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& root, std::vector<std::string> args,
                std::vector<std::string> env) {
    env.push_back("VORNA_ROOT=" + root.string());
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    args.insert(args.begin(), VORNASERVER_BIN);
    // Built before the fork: the child only calls exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(VORNASERVER_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && exit_code_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit code, or -1 for a process ended by a signal; kRunning on timeout.
  int wait(std::chrono::seconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return kRunning;
  }
  static constexpr int kRunning = -1000;

 private:
  pid_t pid_ = -1;
  int exit_code_ = kRunning;
};

bool wait_for_log(const std::filesystem::path& root, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (read_all(log_of(root)).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

constexpr const char* kWaiting = "The server run body is not built yet";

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

TEST(Executable, WithoutTheManagerTheDispatcherFailsAndTheProcessEndsWithZero) {
  test::TempDir root;
  EXPECT_EQ(run_server(root.path(), "").exit_code, 0);
  EXPECT_NE(read_all(log_of(root.path())).find("StartServiceCtrlDispatcher failed: 1063"),
            std::string::npos);
}

TEST(Executable, AsAServiceItRunsUntilSigtermAndRefusesABadPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"6000", nullptr},
      {"70000", "Invalid API port 70000, using 50056"},
      {"abc", "Invalid API port 0, using 50056"},
  };
  for (const auto& [port, complaint] : cases) {
    SCOPED_TRACE(port);
    test::TempDir root;
    ServerProcess server(root.path(), {"-p", port}, {"VORNA_SERVICE=1"});
    ASSERT_TRUE(wait_for_log(root.path(), kWaiting));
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

TEST(Executable, DebugRunsInTheConsoleTakesControlLinesAndStopsOnCtrlC) {
  test::TempDir root;
  const auto socket_path = root.path() / "control";
  ServerProcess server(root.path(), {"debug"}, {"VORNA_CONTROL_SOCKET=" + socket_path.string()});
  ASSERT_TRUE(wait_for_log(root.path(), kWaiting));

  struct stat st {};
  ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string lines = "registry get_value 2\nfrobnicate\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  std::string answers;
  char buffer[256];
  while (std::count(answers.begin(), answers.end(), '\n') < 2) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answers.rfind("ok\nerror: ", 0), 0u) << answers;

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST(Executable, SigtermEndsAConsoleRunAsTheHostEndsAClosedConsole) {
  test::TempDir root;
  ServerProcess server(root.path(), {"debug"}, {});
  ASSERT_TRUE(wait_for_log(root.path(), kWaiting));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace vorna
