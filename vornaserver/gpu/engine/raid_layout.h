// Where each 4 KiB block of a drive group lives on its members, for RAID 0,
// 1, 10, 5 and 6, and the member sizes the host asks drives for.
//
// A row puts one block on every data member: d = data_drive_count blocks,
// the unit virtual-drive sizes are rounded to and the head stripe reserves
// (row 0). Member block r of every member belongs to row r, except the
// second half of a RAID10 member.
//
// - RAID0: group block b is place b mod n of row b / n; place k is member k.
// - RAID1: block b is row b on every member.
// - RAID10: block b is place k = b mod n of row r = b / n, on member k at
//   block r, mirrored on member n - 1 - k at block H + r, H = block_num / n
//   (the rows). So members k and n - 1 - k hold the same blocks, and a
//   resync walks only the first half of each member.
// - RAID5: row r's P is on member n - 1 - (r mod n); place k on member
//   (P + 1 + k) mod n.
// - RAID6: P as RAID5, Q on member (P + 1) mod n, place k on member
//   (P + 2 + k) mod n.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna::engine {

// The numbers of the host's drive-group modes.
enum class RaidMode : int { kRaid0 = 1, kRaid1 = 2, kRaid10 = 3, kRaid5 = 4, kRaid6 = 5 };

inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kSectorsPerBlock = 8;  // 512-byte sectors
inline constexpr int kMaxGroupMembers = 32;

// Parity blocks per row: 1 for RAID5, 2 for RAID6, else 0.
VORNA_HD constexpr int parity_count(RaidMode mode) {
  return mode == RaidMode::kRaid5 ? 1 : mode == RaidMode::kRaid6 ? 2 : 0;
}

// The member counts a group of the mode may have.
VORNA_HD constexpr bool member_count_valid(RaidMode mode, int members) {
  if (members > kMaxGroupMembers) return false;
  switch (mode) {
    case RaidMode::kRaid0: return members >= 1;
    case RaidMode::kRaid1: return members >= 2;
    case RaidMode::kRaid10: return members >= 2 && members % 2 == 0;
    case RaidMode::kRaid5: return members >= 3;
    case RaidMode::kRaid6: return members >= 4;
  }
  return false;
}

// What the layout answers where there is no such thing (an unknown mode, a
// parity block a level does not have).
inline constexpr int kNone = -1;

// Group blocks per row (RAID10 counts every member); kNone for an unknown mode.
VORNA_HD constexpr int data_drive_count(RaidMode mode, int members) {
  switch (mode) {
    case RaidMode::kRaid0: return members;
    case RaidMode::kRaid1: return 1;
    case RaidMode::kRaid10: return members;
    case RaidMode::kRaid5: return members - 1;
    case RaidMode::kRaid6: return members - 2;
  }
  return kNone;
}

// The blocks a group reserves at its head when it skips the head stripe: row 0.
VORNA_HD constexpr std::uint64_t head_stripe_blocks(RaidMode mode, int members) {
  const int d = data_drive_count(mode, members);
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// The 512-byte sectors each member must provide for a group of `block_num`
// blocks; 0 for a mode or member count the layout does not know.
VORNA_HD constexpr std::uint64_t member_required_sectors(RaidMode mode, int members,
                                                         std::uint64_t block_num) {
  if (!member_count_valid(mode, members)) return 0;
  const auto n = static_cast<std::uint64_t>(members);
  if (mode == RaidMode::kRaid1) return block_num * kSectorsPerBlock;
  if (mode == RaidMode::kRaid10) return (block_num * 2 / n) * kSectorsPerBlock;
  return (block_num / static_cast<std::uint64_t>(data_drive_count(mode, members))) *
         kSectorsPerBlock;
}

// The 512-byte sectors of one member that a resync, an initialisation or a
// consistency check walks: all that is required, except for a RAID10 group
// that is not zeroed, whose mirrors (the second halves) are written from the
// first halves.
VORNA_HD constexpr std::uint64_t member_sync_sectors(RaidMode mode, int members,
                                                     std::uint64_t block_num, bool zero_init) {
  const std::uint64_t required = member_required_sectors(mode, members, block_num);
  return mode == RaidMode::kRaid10 && !zero_init ? required / 2 : required;
}

struct RaidGeometry {
  RaidMode mode;
  int members;
  std::uint64_t block_num;  // group capacity in blocks
};

VORNA_HD constexpr int row_width(const RaidGeometry& g) {
  return data_drive_count(g.mode, g.members);
}

// Rows of the layout; each member holds one block of every row.
VORNA_HD constexpr std::uint64_t layout_rows(const RaidGeometry& g) {
  if (!member_count_valid(g.mode, g.members)) return 0;
  return g.block_num / static_cast<std::uint64_t>(row_width(g));
}

// Group blocks the layout places: block_num rounded down to whole rows.
// Blocks from here to block_num have no place on the members.
VORNA_HD constexpr std::uint64_t layout_blocks(const RaidGeometry& g) {
  return layout_rows(g) * static_cast<std::uint64_t>(row_width(g));
}

// Member blocks in use on every member.
VORNA_HD constexpr std::uint64_t member_blocks_used(const RaidGeometry& g) {
  return g.mode == RaidMode::kRaid10 ? 2 * layout_rows(g) : layout_rows(g);
}

// Copies of each data block: every member for RAID1, two for RAID10, else one.
VORNA_HD constexpr int copy_count(const RaidGeometry& g) {
  return g.mode == RaidMode::kRaid1 ? g.members : g.mode == RaidMode::kRaid10 ? 2 : 1;
}

inline constexpr int kParityP = 0;
inline constexpr int kParityQ = 1;

// The member holding row r's P (kParityP) or Q (kParityQ); kNone without one.
VORNA_HD constexpr int parity_member(const RaidGeometry& g, std::uint64_t row, int which) {
  if (which >= parity_count(g.mode)) return kNone;
  const auto n = static_cast<std::uint64_t>(g.members);
  const int p = static_cast<int>(n - 1 - row % n);
  return which == kParityP ? p : (p + 1) % g.members;
}

// The member holding place k of row r (copy 0).
VORNA_HD constexpr int data_member(const RaidGeometry& g, std::uint64_t row, int place) {
  const int parities = parity_count(g.mode);
  if (parities == 0) return g.mode == RaidMode::kRaid1 ? 0 : place;
  return (parity_member(g, row, kParityP) + parities + place) % g.members;
}

// What member `member` holds in row r: a data place 0..d-1, or d for P and
// d + 1 for Q (the numbering of a row's blocks in parity.h).
VORNA_HD constexpr int row_place_of_member(const RaidGeometry& g, std::uint64_t row, int member) {
  const int parities = parity_count(g.mode);
  if (parities == 0) return g.mode == RaidMode::kRaid1 ? 0 : member;
  const int p = parity_member(g, row, kParityP);
  const int after_p = (member - p + g.members) % g.members;  // 0 for P, 1 for Q on RAID6
  return after_p < parities ? row_width(g) + after_p : after_p - parities;
}

struct MemberBlock {
  int member;
  std::uint64_t block;
};

// Copy c (0 <= c < copy_count) of group block b, b < layout_blocks.
VORNA_HD constexpr MemberBlock locate_block(const RaidGeometry& g, std::uint64_t b, int copy = 0) {
  const auto d = static_cast<std::uint64_t>(row_width(g));
  const std::uint64_t row = b / d;
  const int place = static_cast<int>(b % d);
  if (g.mode == RaidMode::kRaid1) return MemberBlock{copy, row};
  if (g.mode == RaidMode::kRaid10 && copy == 1) {
    return MemberBlock{g.members - 1 - place, layout_rows(g) + row};
  }
  return MemberBlock{data_member(g, row, place), row};
}

inline constexpr std::uint64_t kNotGroupData = ~std::uint64_t{0};

// The group block a member block holds, or kNotGroupData for a parity block
// or a member block outside the layout.
VORNA_HD constexpr std::uint64_t group_block_at(const RaidGeometry& g, int member,
                                                std::uint64_t member_block) {
  if (member < 0 || member >= g.members || member_block >= member_blocks_used(g)) {
    return kNotGroupData;
  }
  const auto d = static_cast<std::uint64_t>(row_width(g));
  const std::uint64_t rows = layout_rows(g);
  if (g.mode == RaidMode::kRaid1) return member_block;
  if (g.mode == RaidMode::kRaid10 && member_block >= rows) {
    return (member_block - rows) * d + static_cast<std::uint64_t>(g.members - 1 - member);
  }
  const int place = row_place_of_member(g, member_block, member);
  if (place >= static_cast<int>(d)) return kNotGroupData;
  return member_block * d + static_cast<std::uint64_t>(place);
}

// The part of row r that a range of group blocks covers.
struct RowSpan {
  std::uint64_t row;
  int first_place;
  int places;
  bool whole_row;
};

// The span of the row holding block b, ending no later than block `end`.
// Walk [begin, end) with: for (b = begin; b < end; b += span.places).
VORNA_HD constexpr RowSpan row_span_at(const RaidGeometry& g, std::uint64_t b, std::uint64_t end) {
  const auto d = static_cast<std::uint64_t>(row_width(g));
  const std::uint64_t row = b / d;
  const std::uint64_t first = b % d;
  const std::uint64_t row_end = (row + 1) * d;
  const std::uint64_t stop = end < row_end ? end : row_end;
  const auto places = static_cast<int>(stop - b);
  return RowSpan{row, static_cast<int>(first), places, first == 0 && stop == row_end};
}

}  // namespace vorna::engine
