// The machine's control socket: a local (Unix) socket, readable and writable
// by its owner only, that takes fault-board lines from outside the process,
// one per line, and answers each with "ok" or "error: <what is wrong>". Given
// the machine's PCI bus it also answers "read pci <address> <offset> <width>"
// with "ok <value>", so a test outside the process can see what the server
// wrote into configuration space (a slot's indicators, say).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "vornaserver/sim/fault_board.h"
#include "vornaserver/sim/sim_pci.h"

namespace vorna::sim {

// The longest line taken; a longer one is answered with an error and ends the connection.
inline constexpr size_t kControlLineLimit = 4096;

class SimControlSocket {
 public:
  // Listens on `path`; null with the reason when it cannot. A socket left at
  // `path` by an earlier run is replaced; any other file there is refused.
  static std::unique_ptr<SimControlSocket> open(const std::filesystem::path& path,
                                                FaultBoard& board, std::string* error,
                                                const SimPciBus* pci = nullptr);
  // Stops serving and removes the socket.
  ~SimControlSocket();
  SimControlSocket(const SimControlSocket&) = delete;
  SimControlSocket& operator=(const SimControlSocket&) = delete;

  // The answer to one line, without its line end; read lines only with `pci`.
  static std::string answer(FaultBoard& board, std::string_view line,
                            const SimPciBus* pci = nullptr);

 private:
  SimControlSocket(std::filesystem::path path, FaultBoard& board, const SimPciBus* pci,
                   int listener, int wake_read, int wake_write);
  void serve();
  // Serves one connection until it closes or the socket stops.
  void serve_client(int client);

  std::filesystem::path path_;
  FaultBoard& board_;
  const SimPciBus* pci_;
  int listener_;
  int wake_read_;
  int wake_write_;
  std::thread thread_;
};

}  // namespace vorna::sim
