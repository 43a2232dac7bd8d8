// One server per root, through the real executable: a second server started
// on the root of a running one (in the console, or as the service on another
// port) ends at once and says who holds the root, and leaves the first one,
// its drives, files and control socket as they were. The first server runs
// as the service on a free port: no test here needs the console's port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>

#include "tests/host/vd_server_test.h"
#include "vornaserver/sim/base/root_hold.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A refused server's exit code: -EBUSY of the host's C runtime.
constexpr int kRefusedExit = 256 - 16;

// The executable on `root` with `env` entries, waited for, with its standard
// error alone in `out`; a run still going after 20 s is stopped (exit code 124).
Run run_beside(const std::filesystem::path& root, const std::vector<std::string>& env,
               const std::string& args) {
  std::string command = "VORNA_ROOT='" + root.string() + "'";
  for (const auto& e : env) {
    const auto is = e.find('=');
    command += " " + e.substr(0, is + 1) + "'" + e.substr(is + 1) + "'";
  }
  return run_command(command + " timeout 20 '" VORNASERVER_BIN "' " + args + " 2>&1 >/dev/null");
}

// Where a file holds data and a digest of those bytes: the members' backing
// files are sparse and large, mostly holes.
std::string data_extents_of(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  std::string seen;
  std::string chunk(1 << 20, '\0');
  off_t at = 0;
  for (off_t data; (data = ::lseek(fd, at, SEEK_DATA)) >= 0; at = ::lseek(fd, data, SEEK_HOLE)) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    std::size_t digest = 0;
    for (off_t from = data; from < hole;) {
      const ssize_t n = ::pread(fd, chunk.data(), std::min<off_t>(hole - from, chunk.size()), from);
      if (n <= 0) break;
      digest = digest * 31 + std::hash<std::string_view>{}(std::string_view(chunk.data(), n));
      from += n;
    }
    seen += "@" + std::to_string(data) + "+" + std::to_string(hole - data) + ":" +
            std::to_string(digest) + " ";
  }
  seen += "#" + std::to_string(::lseek(fd, 0, SEEK_END));
  ::close(fd);
  return seen;
}

// Every file of the root but the logs, each by its path: its data, or what
// kind of file it is and which one.
std::map<std::string, std::string> files_but_logs(const std::filesystem::path& root) {
  const auto logs = log_of(root).parent_path();
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path() == logs) {
      it.disable_recursion_pending();
      continue;
    }
    const auto relative = std::filesystem::relative(it->path(), root).string();
    if (it->is_regular_file()) {
      files[relative] = data_extents_of(it->path());
    } else {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      files[relative] = "mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino);
    }
  }
  return files;
}

// The paths whose entries differ between two looks.
std::string changed_paths(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  std::string paths;
  for (const auto& [path, data] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      paths += " -" + path;
    } else if (now->second != data) {
      paths += " ~" + path;
    }
  }
  for (const auto& [path, data] : after) {
    if (!before.contains(path)) paths += " +" + path;
  }
  return paths;
}

class ServerRootHoldTest : public VdServerTest<> {
 protected:
  // The root's files once the first server has settled (a group just made
  // is still written for a moment): two looks a second apart that agree.
  std::map<std::string, std::string> settled_files() {
    auto seen = files_but_logs(root_.path());
    for (int look = 0; look < 30; ++look) {
      std::this_thread::sleep_for(1s);
      auto now = files_but_logs(root_.path());
      if (now == seen) break;
      seen = std::move(now);
    }
    return seen;
  }
  // The PID the last server started on the root logged.
  std::string server_pid() {
    const std::string text = log();
    static const std::regex started(R"(Vorna Server starting v\S+ \(PID: (\d+)\))");
    std::string pid;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), started);
         it != std::sregex_iterator(); ++it) {
      pid = (*it)[1];
    }
    return pid;
  }
  bool first_serves() {
    vornapi::ServiceStatusReply status;
    return public_->ServiceStatus(context().get(), {}, &status).ok() && control("clear") == "ok";
  }
  std::filesystem::path lock_file() const { return root_.path() / "vornaserver.lock"; }
};

TEST_F(ServerRootHoldTest, ASecondServerOnTheRootEndsAtOnceAndTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A clean group over all four drives: its configuration and the members'
  // metadata are what a second server would restore and activate.
  ASSERT_NO_FATAL_FAILURE(build_four(vornapi::DGM_RAID5, 64ull << 20));
  const std::string pid = server_pid();
  ASSERT_FALSE(pid.empty()) << log();
  EXPECT_EQ(read_all(lock_file()), pid + "\n127.0.0.1:" + std::to_string(port_) + "\n");

  const std::string socket = "VORNA_CONTROL_SOCKET=" + socket_path().string();
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string args;
  } seconds[] = {
      {"in the console", {socket}, "debug"},
      {"as the service on another port", {socket, "VORNA_SERVICE=1"},
       "-p " + std::to_string(free_port())},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.name);
    const auto before = settled_files();
    const std::size_t log_from = log().size();

    const auto run = run_beside(root_.path(), second.env, second.args);
    EXPECT_EQ(run.exit_code, kRefusedExit) << run.out;
    const std::string line = "Another server runs on the root " + root_.path().string() +
                             " (PID " + pid + " holds " + lock_file().string() + ")";
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_NE(log().find(line, log_from), std::string::npos) << log().substr(log_from);
    EXPECT_EQ(log().find("Vorna Server starting", log_from), std::string::npos);

    EXPECT_TRUE(first_serves()) << log();
    EXPECT_EQ(changed_paths(before, files_but_logs(root_.path())), "");
  }
  EXPECT_EQ(group().state(), vornapi::DGS_OPTIMAL);
}

TEST_F(ServerRootHoldTest, AKilledHolderLeavesTheRootFreeForTheNext) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = server_pid();
  server_->signal(SIGKILL);
  ASSERT_EQ(server_->wait(), -1);
  // Its socket file stays behind, dead: the next server takes its place.
  ASSERT_TRUE(std::filesystem::exists(socket_path()));

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string next = server_pid();
  EXPECT_NE(next, first);
  EXPECT_EQ(read_all(lock_file()), next + "\n127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_TRUE(first_serves()) << log();
}

TEST_F(ServerRootHoldTest, AServerFailingOnAnotherRootsSocketLeavesItToItsOwner) {
  ASSERT_NO_FATAL_FAILURE(start());
  TempDir other;
  const auto run =
      run_beside(other.path(),
                 {"VORNA_CONTROL_SOCKET=" + socket_path().string(), "VORNA_SERVICE=1"},
                 "-p " + std::to_string(free_port()));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.out.find("control socket " + socket_path().string() +
                         ": another process answers on it"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(first_serves()) << log();
}

// Held here by the test itself, so nothing of a server is needed to hold it.
TEST(RootHeldElsewhere, OnlyARunOfTheServerIsRefusedAndItOpensNoSocket) {
  TempDir root;
  sim::RootHoldRefusal refusal;
  auto hold = sim::RootHold::take(root.path(), "127.0.0.1:50056", &refusal);
  ASSERT_NE(hold, nullptr) << refusal.reason;
  const std::string socket = (root.path() / "control.sock").string();
  const std::string held_by = "(PID " + std::to_string(::getpid()) + " holds ";
  const struct {
    std::string args;
    std::vector<std::string> env;
    bool refused;
  } cases[] = {
      {"-v", {}, false},
      {"install", {}, false},
      {"uninstall", {}, false},
      {"debug", {"VORNA_CONTROL_SOCKET=" + socket}, true},
      {"-p " + std::to_string(free_port()), {"VORNA_CONTROL_SOCKET=" + socket, "VORNA_SERVICE=1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = run_beside(root.path(), c.env, c.args);
    EXPECT_EQ(run.exit_code, c.refused ? kRefusedExit : 0) << run.out;
    EXPECT_EQ(run.out.find(held_by) != std::string::npos, c.refused) << run.out;
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
  EXPECT_EQ(sim::read_holder_record(hold->file()).pid, ::getpid());
}

}  // namespace
}  // namespace vorna
