#include "vornaserver/sim/base/root_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
    if (auto pid = read_holder_pid(file)) return pid;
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

// The PID and its newline at the start, then the file cut after them: a
// reader sees either the old first line or the new one, never a mix.
bool write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

std::unique_ptr<RootHold> RootHold::take(const std::filesystem::path& root,
                                         RootHoldRefusal* refusal) {
  const auto file = root / kRootLockName;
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
  if (!write_pid(fd)) {
    const int error = errno;
    ::close(fd);
    return refuse(refusal, RootHoldFailure::kCannotHold, cannot_hold(root, file, "write", error));
  }
  return std::unique_ptr<RootHold>(new RootHold(file, fd));
}

RootHold::RootHold(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}

RootHold::~RootHold() { ::close(fd_); }

std::optional<pid_t> read_holder_pid(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(n));
  const size_t end = text.find('\n');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  pid_t pid = 0;
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + end, pid);
  if (ec != std::errc{} || stop != text.data() + end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace vorna::sim
