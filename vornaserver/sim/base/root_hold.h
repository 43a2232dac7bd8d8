// One server per root: an exclusive hold on "<root>/vornaserver.lock", taken
// before anything reads or writes the root or the machine's state below it.
// The file is created when missing and never deleted; flock(2) holds it for
// the life of the open descriptor (opened close-on-exec, so no child keeps
// it), and the host drops the hold when the process ends, however it ends.
// Once held, the file reads as the holder's PID in decimal and a newline.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::sim {

inline constexpr std::string_view kRootLockName = "vornaserver.lock";

enum class RootHoldFailure {
  kHeldByAnother,
  // The folder or the file could not be created, opened, locked or written.
  kCannotHold,
};

// Why a hold was not taken.
struct RootHoldRefusal {
  RootHoldFailure failure = RootHoldFailure::kCannotHold;
  // The holder's PID as its file reads, when another process holds the root
  // and has written it.
  std::optional<pid_t> holder;
  // One line naming the root and, when known, the holder.
  std::string reason;
};

class RootHold {
 public:
  // Takes the hold on `root`, creating the folder and the lock file when
  // missing, and writes this process's PID into the file. Null with
  // `refusal` filled when the hold cannot be taken; never waits for it.
  static std::unique_ptr<RootHold> take(const std::filesystem::path& root,
                                        RootHoldRefusal* refusal);
  // Ends the hold; the file stays.
  ~RootHold();
  RootHold(const RootHold&) = delete;
  RootHold& operator=(const RootHold&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  RootHold(std::filesystem::path file, int fd);

  std::filesystem::path file_;
  int fd_;
};

// The PID a lock file names: its first line, decimal and positive; nothing
// when the file holds no such line (never written, or being written).
std::optional<pid_t> read_holder_pid(const std::filesystem::path& file);

}  // namespace vorna::sim
