// One server per root: an exclusive hold on "<root>/vornaserver.lock", taken
// before anything reads or writes the root or the machine's state below it.
// The file is created when missing and never deleted; flock(2) holds it for
// the life of the open descriptor (opened close-on-exec, so no child keeps
// it), and the host drops the hold when the process ends, however it ends.
// Once held, the file reads as the holder's PID and the address its API
// serves (platform/os/root_lock_file.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornaserver/platform/os/root_lock_file.h"

namespace vorna::sim {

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
  // missing, and writes this process's PID and `address`, where its API
  // will listen, into the file. Null with `refusal` filled when the hold
  // cannot be taken; never waits for it.
  static std::unique_ptr<RootHold> take(const std::filesystem::path& root,
                                        std::string_view address, RootHoldRefusal* refusal);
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

// The record a lock file holds; an empty one when it cannot be read.
os::RootLockRecord read_holder_record(const std::filesystem::path& file);

}  // namespace vorna::sim
