// How to keep a RAID-5 or RAID-6 row's parity right when a write covers only
// some of its data blocks: read the old copies of what is written and the
// parity, and apply the difference (read-modify-write), or read the data
// blocks that are not written and compute the parity afresh (reconstruct-
// write). The plan with fewer member reads wins; on a tie reconstruct-write,
// which also repairs parity that had drifted.
//
// Blocks are numbered as in parity.h: data places 0..d-1, P = d, Q = d + 1,
// one bit each in the masks.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna::engine {

enum class WriteMethod : std::uint8_t {
  kFullRow,           // every data block written: no reads
  kDataOnly,          // every parity block lost: nothing to compute or read
  kReadModifyWrite,   // read the written blocks' old data and the parity
  kReconstructWrite,  // read the data blocks not written
  kRebuildFirst,      // neither works around the lost blocks: read every block
                      // left, rebuild the lost data, then reconstruct-write
  kUnrecoverable,     // more blocks lost than the parity covers
};

struct RowWriteState {
  int data_blocks;       // d
  int parity_blocks;     // 1 or 2
  std::uint32_t written; // data places the write covers (not empty)
  std::uint32_t lost;    // blocks on members that cannot be read
};

struct WritePlan {
  WriteMethod method;
  std::uint32_t reads;  // blocks to read first
};

VORNA_HD constexpr int count_bits(std::uint32_t mask) {
  int bits = 0;
  for (; mask != 0; mask &= mask - 1) ++bits;
  return bits;
}

VORNA_HD constexpr std::uint32_t low_bits(int count) {
  return count >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
}

VORNA_HD constexpr WritePlan plan_row_write(const RowWriteState& s) {
  const std::uint32_t data = low_bits(s.data_blocks);
  const std::uint32_t row = low_bits(s.data_blocks + s.parity_blocks);
  const std::uint32_t lost = s.lost & row;
  if (count_bits(lost) > s.parity_blocks) return WritePlan{WriteMethod::kUnrecoverable, 0};

  const std::uint32_t written = s.written & data;
  if (written == data) return WritePlan{WriteMethod::kFullRow, 0};

  const std::uint32_t parity_left = row & ~data & ~lost;
  if (parity_left == 0) return WritePlan{WriteMethod::kDataOnly, 0};
  const std::uint32_t rmw_reads = written | parity_left;
  const std::uint32_t rcw_reads = data & ~written;
  const bool rmw_possible = (rmw_reads & lost) == 0;
  const bool rcw_possible = (rcw_reads & lost) == 0;

  if (rcw_possible && (!rmw_possible || count_bits(rcw_reads) <= count_bits(rmw_reads))) {
    return WritePlan{WriteMethod::kReconstructWrite, rcw_reads};
  }
  if (rmw_possible) return WritePlan{WriteMethod::kReadModifyWrite, rmw_reads};
  return WritePlan{WriteMethod::kRebuildFirst, row & ~lost};
}

}  // namespace vorna::engine
