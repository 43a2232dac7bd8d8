// The built executable run as a process, as an administrator (or the service
// manager) would, and what a test reads of it: exit code, output and log.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vorna::test {

using namespace std::chrono_literals;

struct Run {
  int exit_code;
  std::string out;
};

// A shell command, waited for, with what it wrote to its standard output.
inline Run run_command(const std::string& command) {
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

inline Run run_server(const std::filesystem::path& root, const std::string& args) {
  return run_command("VORNA_ROOT='" + root.string() + "' '" VORNASERVER_BIN "' " + args);
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path log_of(const std::filesystem::path& root) {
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
      // A test that aborts (a sanitizer's report, say) takes its server
      // along instead of leaving ctest waiting on the server's output.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

inline bool wait_for_log(const std::filesystem::path& root, const std::string& text,
                         std::chrono::seconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (read_all(log_of(root)).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A loopback port that was free a moment ago (the kernel's pick).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether the test runs in a network namespace of its own
// (tests/support/own_network.sh): there no other program holds a port.
inline bool in_own_network() {
  const char* own = std::getenv("VORNA_TEST_OWN_NETWORK");
  return own != nullptr && std::string_view(own) == "1";
}

// Holds a loopback port the way another program would (no port sharing).
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

inline constexpr const char* kListening = "Server listening on";
inline constexpr const char* kStartFailed = "Failed to start the API server";

enum class StartOutcome { kListening, kFailed, kTimedOut };

// Whether the server came to listen or gave up (its port taken), as its log
// says past byte `log_from`: a restarted server appends to the log of the one
// before it, whose lines say nothing of the new one.
inline StartOutcome wait_for_start(const std::filesystem::path& root,
                                   std::chrono::seconds timeout = 20s, std::size_t log_from = 0) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const std::string log = read_all(log_of(root));
    if (log.find(kListening, log_from) != std::string::npos) return StartOutcome::kListening;
    if (log.find(kStartFailed, log_from) != std::string::npos) return StartOutcome::kFailed;
    std::this_thread::sleep_for(20ms);
  }
  return StartOutcome::kTimedOut;
}

}  // namespace vorna::test
