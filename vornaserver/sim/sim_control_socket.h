// The machine's control socket: a local (Unix) socket, readable and writable
// by its owner only, that takes fault-board lines from outside the process,
// one per line, and answers each with "ok" or "error: <what is wrong>". Lines
// of its own kind (a `LineHandler`) go to their handler before the board.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vornaserver/sim/fault_board.h"

namespace vorna::sim {

// The longest line taken; a longer one is answered with an error and ends the connection.
inline constexpr size_t kControlLineLimit = 4096;

// Takes the lines it knows: nullopt for another line, else empty when done
// or what went wrong.
using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;

class SimControlSocket {
 public:
  // Listens on `path`; null with the reason when it cannot. A socket left at
  // `path` by an earlier run is replaced; any other file there is refused.
  static std::unique_ptr<SimControlSocket> open(const std::filesystem::path& path,
                                                FaultBoard& board, std::string* error,
                                                LineHandler handler = {});
  // Stops serving and removes the socket.
  ~SimControlSocket();
  SimControlSocket(const SimControlSocket&) = delete;
  SimControlSocket& operator=(const SimControlSocket&) = delete;

  // The answer to one line, without its line end.
  static std::string answer(FaultBoard& board, std::string_view line,
                            const LineHandler& handler = {});

 private:
  SimControlSocket(std::filesystem::path path, FaultBoard& board, LineHandler handler,
                   int listener, int wake_read, int wake_write);
  void serve();
  // Serves one connection until it closes or the socket stops.
  void serve_client(int client);

  std::filesystem::path path_;
  FaultBoard& board_;
  LineHandler handler_;
  int listener_;
  int wake_read_;
  int wake_write_;
  std::thread thread_;
};

}  // namespace vorna::sim
