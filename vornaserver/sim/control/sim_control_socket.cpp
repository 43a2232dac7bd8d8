/*
 * Serves text commands on a Unix stream socket. open checks the path and replaces only a socket
 * file nobody answers on. It binds the socket owner-only and records the bound file's device and
 * inode, and the constructor then starts one thread. That thread accepts one client at a time and
 * splits its input into newline-ended lines. It passes each line to the handler and sends back the
 * answer and a newline. The destructor stops the thread through a pipe and removes the socket file
 * only while it is still the bound one.
 */
#include "vornaserver/sim/control/sim_control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "vornaserver/platform/pci_address.h"
#include "vornaserver/sim/control/sim_hot_plug.h"
#include "vornaserver/sim/control/sim_vd_lines.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/pci/sim_pci.h"

namespace vorna::sim {
namespace {

// Reads errno at the call, so callers below build it before close can change errno.
std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return rather than a SIGPIPE; a
    // partial send loops on the rest, and zero bytes sent counts as failure.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  // Words are runs between spaces and tabs: "  read\tpci " gives "read" and "pci"; a blank line
  // gives none.
  while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// A number in decimal or "0x..." that fills the whole word.
std::optional<std::uint32_t> number_of(std::string_view word) {
  int base = 10;
  // A bare "0x" stays decimal and then fails on the x; "0x1F" gives 31, while "12a", an empty word
  // or a value past 32 bits gives nothing.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

bool is_read_line(std::string_view line) {
  const auto words = words_of(line);
  return !words.empty() && words[0] == "read";
}

// "read pci <address> <offset> <width>": the value as the server would read
// it (all ones for an absent function).
std::string answer_read(const SimPciBus& pci, std::string_view line) {
  const auto words = words_of(line);
  if (words.size() != 5 || words[1] != "pci") {
    return "error: a read line is \"read pci <address> <offset> <width>\"";
  }
  const auto address = parse_bdf(words[2]);
  if (!address) return "error: \"" + std::string(words[2]) + "\" is no PCI address";
  const auto offset = number_of(words[3]);
  const auto width = number_of(words[4]);
  // The width is checked first, so the offset test below works with one of 1, 2 or 4.
  if (!width || (*width != 1 && *width != 2 && *width != 4)) {
    return "error: the width is 1, 2 or 4";
  }
  // Written as offset > size - width so no sum can overflow; with width 4, offset 0x3E is refused
  // for alignment since 0x3E % 4 is 2.
  if (!offset || *offset > kPciConfigSize - *width || *offset % *width != 0) {
    return "error: the offset is an aligned place inside the " + std::to_string(kPciConfigSize) +
           " bytes of configuration space";
  }
  char value[16];
  std::snprintf(value, sizeof value, "0x%x", pci.read(*address, *offset, *width));
  return std::string("ok ") + value;
}

// Why the socket file at `address` may not be replaced: a process answers
// on it, or it cannot be told whether one does. Nothing for a socket that a
// killed run left behind, which refuses the connection.
std::optional<std::string> why_in_use(const sockaddr_un& address) {
  // Non-blocking: a live socket with a full backlog must not hold the start.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return reason("socket");
  int rc;
  do {
    rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close can change it, then restored so reason reports the connect
  // failure.
  const int error = errno;
  ::close(probe);
  if (rc == 0) return "another process answers on it";
  // ECONNREFUSED means a file nobody listens on and ENOENT that it vanished meanwhile, so either
  // may be replaced; any other error keeps the file.
  if (error == ECONNREFUSED || error == ENOENT) return std::nullopt;
  errno = error;
  return reason("a socket is in the way and connect");
}

// Removes `path` only while it is still the file our bind made: one that
// another process put there since is its own.
void remove_if_bound(const std::filesystem::path& path, dev_t device, ino_t inode) {
  struct stat now {};
  // lstat does not follow a symlink, so a link put in its place is compared as itself and left
  // alone.
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) {
    ::unlink(path.c_str());
  }
}

std::string answer_to(const std::string& wrong) { return wrong.empty() ? "ok" : "error: " + wrong; }

// A hot-plug or virtual-drive line, or else a fault-board line.
std::string apply_line(SimMachine& machine, std::string_view line) {
  // The hot-plug and virtual-drive parsers answer nothing for lines not theirs; the fault board
  // gets every line left over.
  if (auto hot_plug = apply_hot_plug_line(machine, line)) return std::move(*hot_plug);
  if (auto vd = apply_vd_line(machine.storage(), line)) return std::move(*vd);
  return machine.faults().apply(line);
}

}  // namespace

std::unique_ptr<SimControlSocket> SimControlSocket::open(const std::filesystem::path& path,
                                                         FaultBoard& board, std::string* error) {
  // The lambda holds the board by reference, so the board must outlive the socket.
  return open(path, [&board](std::string_view line) { return answer(board, line); }, error);
}

std::unique_ptr<SimControlSocket> SimControlSocket::open(const std::filesystem::path& path,
                                                         SimMachine& machine, std::string* error) {
  return open(path, [&machine](std::string_view line) { return answer(machine, line); },
              error);
}

std::unique_ptr<SimControlSocket> SimControlSocket::open(const std::filesystem::path& path,
                                                         LineHandler apply, std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<SimControlSocket> {
    if (error) *error = "control socket " + path.string() + ": " + std::move(why);
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path needs room for the terminating zero, which the memcpy copies along.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return fail("the path is empty or longer than " +
                std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  struct stat existing {};
  if (::lstat(text.c_str(), &existing) == 0) {
    // Only a socket file is replaced, and only one no process answers on.
    if (!S_ISSOCK(existing.st_mode)) return fail("a file that is no socket is in the way");
    if (auto in_use = why_in_use(address)) return fail(std::move(*in_use));
    ::unlink(text.c_str());
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(reason("socket"));
  // The mode is taken when the socket is bound: owner-only from the start.
  if (::fchmod(listener, S_IRUSR | S_IWUSR) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = reason("bind");
    ::close(listener);
    return fail(why);
  }
  // The bind just made the file: what it is now tells, at the end, whether
  // the path still names ours.
  struct stat bound {};
  if (::lstat(text.c_str(), &bound) != 0) {
    const std::string why = reason("stat");
    ::close(listener);
    return fail(why);
  }
  auto undo_bind = [&](const std::string& why) {
    ::close(listener);
    remove_if_bound(path, bound.st_dev, bound.st_ino);
    return fail(why);
  };
  // The path's own mode is set as well, now that bind made it; up to 4 connections can wait while
  // one client is served.
  if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener, 4) != 0) {
    return undo_bind(reason("listen"));
  }
  int wake[2];
  // The serving thread polls the pipe's read end; a byte the destructor writes to the other end
  // stops it.
  if (::pipe2(wake, O_CLOEXEC) != 0) return undo_bind(reason("pipe"));
  return std::unique_ptr<SimControlSocket>(new SimControlSocket(
      path, std::move(apply), listener, wake[0], wake[1], bound.st_dev, bound.st_ino));
}

SimControlSocket::SimControlSocket(std::filesystem::path path, LineHandler apply, int listener,
                                   int wake_read, int wake_write, dev_t bound_device,
                                   ino_t bound_inode)
    : path_(std::move(path)),
      apply_(std::move(apply)),
      listener_(listener),
      wake_read_(wake_read),
      wake_write_(wake_write),
      bound_device_(bound_device),
      bound_inode_(bound_inode) {
  thread_ = std::thread([this] { serve(); });
}

SimControlSocket::~SimControlSocket() {
  const char stop = 1;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  // Joined before the descriptors close, so the thread never polls a closed one.
  thread_.join();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
  remove_if_bound(path_, bound_device_, bound_inode_);
}

std::string SimControlSocket::answer(FaultBoard& board, std::string_view line) {
  return answer_to(board.apply(line));
}

std::string SimControlSocket::answer(SimMachine& machine, std::string_view line) {
  if (is_read_line(line)) return answer_read(machine.pci(), line);
  return answer_to(apply_line(machine, line));
}

void SimControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is never read, so it stays readable here after serve_client returned on it.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // One client at a time: others wait in the listen backlog until this one disconnects or is
    // dropped.
    serve_client(client);
    ::close(client);
  }
}

void SimControlSocket::serve_client(int client) {
  std::string pending;
  char buffer[1024];
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed; any error other than an interrupt drops it.
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // A line is answered once its newline arrives: with "a", a newline and "b" received, a is
    // answered and b waits for more bytes; a trailing carriage return is cut.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
      // Blank lines get no answer; a failed send drops the client.
      if (!blank && !write_all(client, apply_(line) + "\n")) return;
      pending.erase(0, end + 1);
    }
    // Checked only on the unfinished rest, after every complete line was consumed.
    if (pending.size() > kControlLineLimit) {
      write_all(client, "error: a line is longer than " + std::to_string(kControlLineLimit) +
                            " bytes\n");
      return;
    }
  }
}

}  // namespace vorna::sim
