// The hold on a root: one holder at a time, the holder's PID and address in
// the file, the file kept, and a hold that ends with its holder, whatever
// children it left.
#include "vornaserver/sim/base/root_hold.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/sim_fixture.h"

extern char** environ;

namespace vorna::sim {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr char kAddress[] = "127.0.0.1:50057";

TEST(RootHold, OneHolderAtATimeAndTheFileNamesIt) {
  test::TempDir temp;
  const auto root = temp.path() / "fresh" / "root";
  const auto file = root / "vornaserver.lock";
  // What a killed holder with a longer record left behind is cut away.
  std::filesystem::create_directories(root);
  std::ofstream(file) << "999999999\n127.0.0.1:50056\nleft over\n";

  RootHoldRefusal refusal;
  auto hold = RootHold::take(root, kAddress, &refusal);
  ASSERT_NE(hold, nullptr) << refusal.reason;
  EXPECT_EQ(hold->file(), file);
  EXPECT_EQ(read_file(file), std::to_string(::getpid()) + "\n127.0.0.1:50057\n");
  EXPECT_EQ(read_holder_record(file).pid, ::getpid());
  EXPECT_EQ(read_holder_record(file).address, kAddress);

  // flock holds per open file: a second take refuses even in this process,
  // at once, naming the root and the holder.
  EXPECT_EQ(RootHold::take(root, "127.0.0.1:50058", &refusal), nullptr);
  EXPECT_EQ(refusal.failure, RootHoldFailure::kHeldByAnother);
  EXPECT_EQ(refusal.holder, ::getpid());
  EXPECT_NE(refusal.reason.find(root.string()), std::string::npos) << refusal.reason;
  EXPECT_NE(refusal.reason.find("PID " + std::to_string(::getpid())), std::string::npos)
      << refusal.reason;

  EXPECT_EQ(read_holder_record(file).address, kAddress);  // the refused one wrote nothing

  hold.reset();
  EXPECT_TRUE(std::filesystem::exists(file));
  hold = RootHold::take(root, kAddress, &refusal);
  EXPECT_NE(hold, nullptr) << refusal.reason;
}

TEST(RootHold, AHolderThatHasNotWrittenItsPidYetIsStillAHolder) {
  test::TempDir temp;
  const auto file = temp.path() / "vornaserver.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RootHoldRefusal refusal;
  EXPECT_EQ(RootHold::take(temp.path(), kAddress, &refusal), nullptr);
  EXPECT_EQ(refusal.failure, RootHoldFailure::kHeldByAnother);
  EXPECT_EQ(refusal.holder, std::nullopt);
  EXPECT_NE(refusal.reason.find("PID unknown"), std::string::npos) << refusal.reason;
  ::close(fd);
}

// The API client looks whether a server holds the root with a shared lock
// it gives back at once: a server starting in that instant still starts.
TEST(RootHold, AReadersMomentaryLookDoesNotRefuseAStart) {
  test::TempDir temp;
  const auto file = temp.path() / "vornaserver.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
  std::thread reader([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::flock(fd, LOCK_UN);
  });
  RootHoldRefusal refusal;
  auto hold = RootHold::take(temp.path(), kAddress, &refusal);
  reader.join();
  ::close(fd);
  EXPECT_NE(hold, nullptr) << refusal.reason;
}

TEST(RootHold, AChildTheHolderStartedDoesNotKeepTheHold) {
  test::TempDir temp;
  RootHoldRefusal refusal;
  auto hold = RootHold::take(temp.path(), kAddress, &refusal);
  ASSERT_NE(hold, nullptr) << refusal.reason;
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  hold.reset();
  // With the descriptor inherited, the child would hold the root for its 30 s.
  hold = RootHold::take(temp.path(), kAddress, &refusal);
  EXPECT_NE(hold, nullptr) << refusal.reason;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(RootHold, ARootThatCannotBeMadeIsRefusedWithItsReason) {
  test::TempDir temp;
  const auto in_the_way = temp.path() / "file";
  std::ofstream(in_the_way) << "not a folder";
  RootHoldRefusal refusal;
  EXPECT_EQ(RootHold::take(in_the_way / "root", kAddress, &refusal), nullptr);
  EXPECT_EQ(refusal.failure, RootHoldFailure::kCannotHold);
  EXPECT_EQ(refusal.holder, std::nullopt);
  EXPECT_NE(refusal.reason.find((in_the_way / "root").string()), std::string::npos)
      << refusal.reason;
}

TEST(RootHold, AFileThatCannotBeReadNamesNoHolder) {
  test::TempDir temp;
  const os::RootLockRecord missing = read_holder_record(temp.path() / "missing");
  EXPECT_EQ(missing.pid, std::nullopt);
  EXPECT_EQ(missing.address, std::nullopt);
}

}  // namespace
}  // namespace vorna::sim
