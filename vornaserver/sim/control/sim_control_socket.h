// The machine's control socket: a local (Unix) socket, readable and writable
// by its owner only, that takes fault-board lines (and, opened on a machine,
// its hot-plug and virtual-drive lines and "read pci <address> <offset> <width>", answered with
// "ok <value>" so a test outside the process can see what the server wrote
// into configuration space) from outside the process, one per line, and
// answers each with "ok" or "error: <what is wrong>".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vornaserver/sim/faults/fault_board.h"

namespace vorna::sim {

class SimMachine;

// The longest line taken; a longer one is answered with an error and ends the connection.
inline constexpr size_t kControlLineLimit = 4096;

class SimControlSocket {
 public:
  // Listens on `path`; null with the reason when it cannot. A socket left at
  // `path` by an earlier run (nothing answers on it) is replaced; a socket
  // another process answers on, and any other file there, are refused.
  static std::unique_ptr<SimControlSocket> open(const std::filesystem::path& path,
                                                FaultBoard& board, std::string* error);
  // The same for the whole machine: its hot-plug, virtual-drive and read
  // lines, and its fault-board lines.
  static std::unique_ptr<SimControlSocket> open(const std::filesystem::path& path,
                                                SimMachine& machine, std::string* error);
  // Stops serving and removes the socket, unless the path no longer names
  // the socket this one bound (another process replaced it).
  ~SimControlSocket();
  SimControlSocket(const SimControlSocket&) = delete;
  SimControlSocket& operator=(const SimControlSocket&) = delete;

  // The answer to one line, without its line end.
  static std::string answer(FaultBoard& board, std::string_view line);
  static std::string answer(SimMachine& machine, std::string_view line);

 private:
  // The answer to one line.
  using LineHandler = std::function<std::string(std::string_view)>;
  static std::unique_ptr<SimControlSocket> open(const std::filesystem::path& path,
                                                LineHandler apply, std::string* error);
  SimControlSocket(std::filesystem::path path, LineHandler apply, int listener, int wake_read,
                   int wake_write, dev_t bound_device, ino_t bound_inode);
  void serve();
  // Serves one connection until it closes or the socket stops.
  void serve_client(int client);

  std::filesystem::path path_;
  LineHandler apply_;
  int listener_;
  int wake_read_;
  int wake_write_;
  // The file the bind made at `path_`.
  dev_t bound_device_;
  ino_t bound_inode_;
  std::thread thread_;
};

}  // namespace vorna::sim
