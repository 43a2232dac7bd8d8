/*
 * Opens the owner-only Unix socket, then serves it on one thread that handles a single client at a
 * time. It splits the client's bytes into lines and answers each through answer, which tries the
 * LineHandler before the FaultBoard. A pipe ties the thread to the destructor: one byte written to
 * it wakes the poll in serve and in serve_client. Since that byte is never read, every later poll
 * returns at once, so both loops stop.
 */
#include "vornaserver/sim/sim_control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorna::sim {
namespace {

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; partial sends
    // loop until all the text is out.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_ptr<SimControlSocket> SimControlSocket::open(const std::filesystem::path& path,
                                                         FaultBoard& board, std::string* error,
                                                         LineHandler handler) {
  auto fail = [&](std::string why) -> std::unique_ptr<SimControlSocket> {
    if (error) *error = "control socket " + path.string() + ": " + std::move(why);
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path needs room for the terminating zero, so a path of exactly its size is refused.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return fail("the path is empty or longer than " +
                std::to_string(sizeof(address.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  struct stat existing {};
  // lstat does not follow links, so only an actual socket left at the path is removed.
  if (::lstat(text.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail("a file that is no socket is in the way");
    ::unlink(text.c_str());
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(reason("socket"));
  // The mode is taken when the socket is bound: owner-only from the start.
  if (::fchmod(listener, S_IRUSR | S_IWUSR) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The reason is taken before close, which may change errno.
    const std::string why = reason("bind");
    ::close(listener);
    return fail(why);
  }
  // After bind the socket file exists, so from here on a failure also unlinks it.
  if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(listener, 4) != 0) {
    const std::string why = reason("listen");
    ::close(listener);
    ::unlink(text.c_str());
    return fail(why);
  }
  int wake[2];
  // The wake pipe lets the destructor interrupt the blocking polls.
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const std::string why = reason("pipe");
    ::close(listener);
    ::unlink(text.c_str());
    return fail(why);
  }
  return std::unique_ptr<SimControlSocket>(
      new SimControlSocket(path, board, std::move(handler), listener, wake[0], wake[1]));
}

SimControlSocket::SimControlSocket(std::filesystem::path path, FaultBoard& board,
                                   LineHandler handler, int listener, int wake_read, int wake_write)
    : path_(std::move(path)),
      board_(board),
      handler_(std::move(handler)),
      listener_(listener),
      wake_read_(wake_read),
      wake_write_(wake_write) {
  // The thread starts last, after every descriptor it polls is set.
  thread_ = std::thread([this] { serve(); });
}

SimControlSocket::~SimControlSocket() {
  const char stop = 1;
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  // The thread is joined before the descriptors close, so it never polls a closed descriptor.
  thread_.join();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
  ::unlink(path_.c_str());
}

std::string SimControlSocket::answer(FaultBoard& board, std::string_view line,
                                     const LineHandler& handler) {
  std::optional<std::string> handled;
  if (handler) handled = handler(line);
  // A handler answer of nullopt passes the line to the board; an empty string from either one
  // means success.
  const std::string wrong = handled ? *handled : board.apply(line);
  return wrong.empty() ? "ok" : "error: " + wrong;
}

void SimControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a stop wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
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
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), end);
      // A CR before the newline is dropped, so CRLF clients work; blank or whitespace-only lines
      // get no answer.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
      if (!blank && !write_all(client, answer(board_, line, handler_) + "\n")) return;
      pending.erase(0, end + 1);
    }
    // Only the text after the last newline is measured: 5000 bytes with no newline end the
    // connection with an error.
    if (pending.size() > kControlLineLimit) {
      write_all(client, "error: a line is longer than " + std::to_string(kControlLineLimit) +
                            " bytes\n");
      return;
    }
  }
}

}  // namespace vorna::sim
