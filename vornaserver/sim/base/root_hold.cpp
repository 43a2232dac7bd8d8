#include "vornaserver/sim/base/root_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace vorna::sim {
namespace {

using namespace std::chrono_literals;

// A holder writes its PID right after it takes the hold: a reader that
// comes in between waits this long for it.
constexpr auto kHolderWriteWait = 200ms;
constexpr auto kHolderWritePoll = 10ms;

std::unique_ptr<RootHold> refuse(RootHoldRefusal* refusal, RootHoldFailure failure,
                                 std::string reason, std::optional<pid_t> holder = std::nullopt) {
  if (refusal != nullptr) *refusal = RootHoldRefusal{failure, holder, std::move(reason)};
  return nullptr;
}

std::string cannot_hold(const std::filesystem::path& root, const std::filesystem::path& file,
                        const std::string& what, int error) {
  return "Cannot hold the root " + root.string() + ": " + what + " " + file.string() + ": " +
         std::strerror(error);
}

std::optional<pid_t> wait_for_holder_pid(const std::filesystem::path& file) {
  const auto end = std::chrono::steady_clock::now() + kHolderWriteWait;
  for (;;) {
    if (auto pid = read_holder_record(file).pid) return pid;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kHolderWritePoll);
  }
}

// A reader that looks whether a server holds the root (the API client does)
// takes a shared lock for an instant: a start that meets one tries again
// for this long before it takes the root for held.
constexpr auto kReaderGrace = 100ms;
constexpr auto kReaderPoll = 5ms;

// 0, or -1 with errno set: EWOULDBLOCK when the root stays held.
int lock_exclusive(int fd) {
  const auto end = std::chrono::steady_clock::now() + kReaderGrace;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(kReaderPoll);
  }
}

// The record at the start, then the file cut after it: a reader takes a
// line only with its newline, so it never sees part of a line.
bool write_record(int fd, std::string_view address) {
  const std::string text = os::root_lock_text(::getpid(), address);
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

std::unique_ptr<RootHold> RootHold::take(const std::filesystem::path& root,
                                         std::string_view address, RootHoldRefusal* refusal) {
  const auto file = root / os::kRootLockName;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    return refuse(refusal, RootHoldFailure::kCannotHold,
                  "Cannot hold the root " + root.string() + ": cannot create it: " + ec.message());
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return refuse(refusal, RootHoldFailure::kCannotHold, cannot_hold(root, file, "open", errno));
  }
  const int locked = lock_exclusive(fd);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK) {
      return refuse(refusal, RootHoldFailure::kCannotHold, cannot_hold(root, file, "lock", error));
    }
    const auto holder = wait_for_holder_pid(file);
    const std::string pid = holder ? std::to_string(*holder) : std::string("unknown");
    return refuse(refusal, RootHoldFailure::kHeldByAnother,
                  "Another server runs on the root " + root.string() + " (PID " + pid +
                      " holds " + file.string() + "): this one does not start",
                  holder);
  }
  if (!write_record(fd, address)) {
    const int error = errno;
    ::close(fd);
    return refuse(refusal, RootHoldFailure::kCannotHold, cannot_hold(root, file, "write", error));
  }
  return std::unique_ptr<RootHold>(new RootHold(file, fd));
}

RootHold::RootHold(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}

RootHold::~RootHold() { ::close(fd_); }

os::RootLockRecord read_holder_record(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  os::RootLockRecord record = os::read_root_lock_record(fd);
  ::close(fd);
  return record;
}

}  // namespace vorna::sim
