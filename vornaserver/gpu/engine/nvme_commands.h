// Building the NVMe commands the engine sends to member drives (read, write,
// flush, deallocate), their data pointers (PRP1, PRP2 and PRP lists), and
// the index arithmetic of a queue: tail and head wrap, the completion phase,
// and the values the doorbells receive.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/nvme_entries.h"

namespace vorna::engine {

inline constexpr std::uint32_t kNvmePageBytes = 4096;
// One PRP-list page, never chained: 512 entries. With PRP1 for the first
// page that carries any transfer of up to 2 MiB at any dword offset.
inline constexpr std::uint32_t kPrpListEntries = kNvmePageBytes / sizeof(std::uint64_t);
inline constexpr std::uint32_t kNvmeMaxTransferBytes = kPrpListEntries * kNvmePageBytes;
// A read or write moves at most 65536 logical blocks (a 16-bit count less one).
inline constexpr std::uint32_t kNvmeMaxBlocksPerCommand = 65536;

struct PrpPair {
  std::uint64_t prp1;
  std::uint64_t prp2;
};

// The memory pages a transfer touches: `bytes` from `offset` into the first.
VORNA_HD constexpr std::uint32_t prp_page_count(std::uint32_t offset, std::uint32_t bytes) {
  return (offset + bytes + kNvmePageBytes - 1) / kNvmePageBytes;
}

// PRPs for `bytes` (> 0) starting `offset` bytes (dword aligned) into the
// first of `pages` (bus addresses, one per page). A transfer over more than
// two pages writes the list into `list` (process or GPU pointer of a
// 4 KiB-aligned page whose bus address is `list_bus`). False, with nothing
// written, for an empty, misaligned or too long transfer.
VORNA_HD inline bool build_prps(const std::uint64_t* pages, std::uint32_t offset,
                               std::uint32_t bytes, std::uint64_t* list, std::uint64_t list_bus,
                               PrpPair* out) {
  if (bytes == 0 || bytes > kNvmeMaxTransferBytes || offset >= kNvmePageBytes || offset % 4 != 0) {
    return false;
  }
  const std::uint32_t count = prp_page_count(offset, bytes);
  if (count > 2 && (list == nullptr || list_bus % kNvmePageBytes != 0)) return false;
  out->prp1 = pages[0] + offset;
  if (count == 1) {
    out->prp2 = 0;
  } else if (count == 2) {
    out->prp2 = pages[1];
  } else {
    for (std::uint32_t i = 1; i < count; ++i) list[i - 1] = pages[i];
    out->prp2 = list_bus;
  }
  return true;
}

VORNA_HD inline NvmeSubmission nvme_blank_command(std::uint8_t opcode, std::uint16_t command_id,
                                                  std::uint32_t nsid) {
  NvmeSubmission c{};
  c.opcode = opcode;
  c.command_id = command_id;
  c.nsid = nsid;
  return c;
}

// A read or write of `blocks` (1 to 65536) logical blocks from `start_lba`;
// false for another opcode or count.
VORNA_HD inline bool nvme_build_rw(std::uint8_t opcode, std::uint16_t command_id,
                                  std::uint32_t nsid, std::uint64_t start_lba,
                                  std::uint32_t blocks, PrpPair prps, NvmeSubmission* out) {
  if (blocks == 0 || blocks > kNvmeMaxBlocksPerCommand) return false;
  if (opcode != kNvmeOpRead && opcode != kNvmeOpWrite) return false;
  NvmeSubmission c = nvme_blank_command(opcode, command_id, nsid);
  c.prp1 = prps.prp1;
  c.prp2 = prps.prp2;
  c.cdw10 = static_cast<std::uint32_t>(start_lba);
  c.cdw11 = static_cast<std::uint32_t>(start_lba >> 32);
  c.cdw12 = blocks - 1;
  *out = c;
  return true;
}

VORNA_HD inline NvmeSubmission nvme_build_flush(std::uint16_t command_id, std::uint32_t nsid) {
  return nvme_blank_command(kNvmeOpFlush, command_id, nsid);
}

// Deallocates the `range_count` (1 to 256) ranges of NvmeDsmRange entries in
// the page at bus address `ranges_bus`; false for another count.
VORNA_HD inline bool nvme_build_deallocate(std::uint16_t command_id, std::uint32_t nsid,
                                          std::uint32_t range_count, std::uint64_t ranges_bus,
                                          NvmeSubmission* out) {
  if (range_count == 0 || range_count > kNvmePageBytes / sizeof(NvmeDsmRange)) {
    return false;
  }
  NvmeSubmission c = nvme_blank_command(kNvmeOpDatasetManagement, command_id, nsid);
  c.prp1 = ranges_bus;
  c.cdw10 = range_count - 1;
  c.cdw11 = kNvmeDsmDeallocate;
  *out = c;
  return true;
}

// ---- Queue indices. Depth entries, indices 0..depth-1; a submission queue
// is full with one entry left empty (tail + 1 == head).

VORNA_HD constexpr std::uint32_t queue_next(std::uint32_t index, std::uint32_t depth) {
  return index + 1 == depth ? 0 : index + 1;
}

// Entries between head and tail.
VORNA_HD constexpr std::uint32_t queue_used(std::uint32_t head, std::uint32_t tail,
                                            std::uint32_t depth) {
  return tail >= head ? tail - head : depth - head + tail;
}

VORNA_HD constexpr std::uint32_t sq_free_slots(std::uint32_t head, std::uint32_t tail,
                                               std::uint32_t depth) {
  return depth - 1 - queue_used(head, tail, depth);
}

// An index read from memory another agent writes is used only when it fits.
VORNA_HD constexpr bool queue_index_valid(std::uint32_t index, std::uint32_t depth) {
  return index < depth;
}

// The consumer's place in a completion queue: the next entry to read, and
// the phase tag its entries carry in this pass (1 in the first pass over a
// zeroed queue; it flips with every wrap).
struct CqCursor {
  std::uint32_t head;
  std::uint16_t phase;
};

VORNA_HD constexpr CqCursor cq_start() { return CqCursor{0, 1}; }

VORNA_HD constexpr bool cq_entry_ready(std::uint16_t status, const CqCursor& c) {
  return (status & kNvmePhaseBit) == c.phase;
}

VORNA_HD constexpr CqCursor cq_advance(const CqCursor& c, std::uint32_t depth) {
  const std::uint32_t next = queue_next(c.head, depth);
  return CqCursor{next, static_cast<std::uint16_t>(next == 0 ? c.phase ^ 1u : c.phase)};
}

// The status field without the phase tag: 0 for success.
VORNA_HD constexpr std::uint16_t nvme_status_code(std::uint16_t status) {
  return static_cast<std::uint16_t>(status >> 1);
}

// What the doorbells receive: the submission queue's new tail, and the
// completion queue's new head once its entries are consumed.
VORNA_HD constexpr std::uint32_t sq_tail_doorbell_value(std::uint32_t tail) { return tail; }
VORNA_HD constexpr std::uint32_t cq_head_doorbell_value(const CqCursor& c) { return c.head; }

}  // namespace vorna::engine
