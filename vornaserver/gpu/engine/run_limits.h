// How much a worker moves at once: its scratch pages and the bounds of a
// pass of runs (member commands over several rows).
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna::engine {

// A row's blocks by place (data places, P at d, Q at d + 1).
inline constexpr int kScratchPagesPerWorker = kMaxGroupMembers + 2;
// Member commands of one row: two copies of every place at most.
inline constexpr int kMaxRowIos = 2 * kMaxGroupMembers;
// Member queue ids a drive owns.
inline constexpr int kMaxMemberQueues = kDriveQueuePairs;
// A pass of rows moves at most this many group blocks (a 128 KiB command
// of the kernel driver is one pass) ...
inline constexpr std::uint64_t kRunBlocks = 32;
// ... as at most this many member commands (runs of one member's blocks),
// their PRP lists in the last scratch pages ...
inline constexpr int kMaxRunIos = 64;
inline constexpr int kRunListPages = 2;
// ... each run at most 128 KiB, the least transfer a member drive is
// expected to take in one command.
inline constexpr std::uint32_t kMaxRunPages = 32;

}  // namespace vorna::engine
