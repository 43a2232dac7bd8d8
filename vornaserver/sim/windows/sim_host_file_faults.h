// Faults a test can inject into the host files the handle table opens: a
// create, write, flush, move or delete of one named file, or of every file,
// fails with a Windows error. A failed write first puts half of its bytes in
// the file, as a write cut short by a crash does.
#pragma once

#include <compare>
#include <string>

#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

enum class HostFileOp { kCreate, kWrite, kFlush, kMove, kDelete };

inline constexpr FaultName<HostFileOp> kHostFileFaultNames[] = {
    {"create", HostFileOp::kCreate}, {"write", HostFileOp::kWrite},
    {"flush", HostFileOp::kFlush},   {"move", HostFileOp::kMove},
    {"delete", HostFileOp::kDelete},
};

// The calls a fault covers: `op` on the Windows path `path` (any letter case,
// either separator), or on every host file when `path` is empty.
struct HostFileFault {
  HostFileFault(HostFileOp op, std::string path = {}) : op(op), path(std::move(path)) {}
  HostFileOp op;
  std::string path;
  friend bool operator==(const HostFileFault&, const HostFileFault&) = default;
};

// One call as made: for a write or a flush, the path the handle was opened
// with; for a move, the existing name.
struct HostFileCall {
  HostFileOp op = HostFileOp::kCreate;
  std::string path;
  friend auto operator<=>(const HostFileCall&, const HostFileCall&) = default;
};

struct HostFileMatch {
  bool operator()(const HostFileFault& armed, const HostFileCall& made) const;
};

// Shared by a handle table and the host files it opened.
using HostFileFaults = Faults<HostFileFault, DWord, HostFileCall, HostFileMatch>;

}  // namespace vorna::sim
