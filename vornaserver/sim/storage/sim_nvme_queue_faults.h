// Faults of the commands an NVMe controller takes from its I/O queues: a
// command ending with an NVMe status (a media error on a range of blocks), a
// controller removed as it takes a command, and completions held back.
//
// On the fault board they are the keyed part "nvme_queue:<controller id>",
// or "nvme_queue:<controller id>@<first block>+<blocks>" for the commands
// touching that range of logical blocks.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

enum class QueueCall {
  kRead,
  kWrite,
  kIo,  // a read or a write
  kFlush,
  kDeallocate,
  kRemove,  // the controller leaves as it takes the command; no completion comes
  kSlow,    // the completion is held back for `code` milliseconds
};

inline constexpr std::uint64_t kEveryBlock = ~std::uint64_t{0};

// The commands a fault covers: a call and a range of logical blocks (every
// command, a flush included, when the range is the whole namespace).
struct QueueFault {
  QueueCall call = QueueCall::kIo;
  std::uint64_t first_block = 0;
  std::uint64_t blocks = kEveryBlock;
  friend bool operator==(const QueueFault&, const QueueFault&) = default;
};

// One command as taken: what it does (kRead, kWrite, kFlush, kDeallocate),
// or the question asked of it (kRemove, kSlow), with the blocks it touches.
struct QueueCommandMade {
  QueueCall call = QueueCall::kRead;
  std::uint64_t first_block = 0;
  std::uint64_t blocks = 0;
  friend auto operator<=>(const QueueCommandMade&, const QueueCommandMade&) = default;
};

struct QueueFaultMatch {
  bool operator()(const QueueFault& armed, const QueueCommandMade& made) const;
};

// The code is the NVMe status field (status code type and code, 1 to
// 0x7FFF) for a command's own calls, milliseconds for kSlow, unused for kRemove.
// Commands are not counted: each is named by its blocks, so the counts
// would only grow with every range a drive ever served.
using NvmeQueueFaults = Faults<QueueFault, std::int64_t, QueueCommandMade, QueueFaultMatch, false>;

inline constexpr FaultName<QueueCall> kQueueFaultNames[] = {
    {"read", QueueCall::kRead},         {"write", QueueCall::kWrite},
    {"io", QueueCall::kIo},             {"flush", QueueCall::kFlush},
    {"deallocate", QueueCall::kDeallocate}, {"remove", QueueCall::kRemove},
    {"slow", QueueCall::kSlow},
};

// A board target: the controller id and the blocks it names.
struct QueueFaultTarget {
  std::string controller;
  std::uint64_t first_block = 0;
  std::uint64_t blocks = kEveryBlock;
};

// Reads "<id>" or "<id>@<first>+<count>" (count > 0); nullopt when malformed.
std::optional<QueueFaultTarget> read_queue_fault_target(std::string_view target);

// What is wrong with `code` for `call`; empty when it can be armed.
std::string check_queue_fault_code(QueueCall call, std::int64_t code);

}  // namespace vorna::sim
