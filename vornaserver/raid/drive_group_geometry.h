// The sizes that follow from a drive group's RAID mode and member count: how
// many members carry data, what each member must provide, the span a resync
// or check walks, and how a virtual drive's size is rounded to whole stripes.
// A member count the mode cannot have (a configuration damaged on disk: RAID5
// with one member, RAID6 with two) is reported, never divided by.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna {

inline constexpr std::uint64_t kBlockBytes = 4096;
inline constexpr std::uint64_t kSectorsPerBlock = 8;

// 1 for RAID5, 2 for RAID6, 0 otherwise.
std::int32_t parity_count_of(std::int32_t mode);

// What data_drive_count answers for an unknown mode, and for a count that
// leaves no data member (no members at all, or no more than the parity members).
inline constexpr std::int32_t kNoDataDrives = -1;

// Members that carry data: RAID0 and RAID10 n, RAID1 1, RAID5 n - 1, RAID6
// n - 2; else kNoDataDrives.
std::int32_t data_drive_count(std::int32_t mode, std::size_t members);

// 512-byte sectors each member gives the group of `block_num` blocks. 0, with
// an error log naming `dg_id`, for an unknown mode or an impossible count.
std::uint64_t pd_required_sectors(std::int32_t dg_id, std::int32_t mode, std::size_t members,
                                  std::uint64_t block_num);

// 512-byte sectors of one member that initialisation, resync and checks walk:
// the required sectors, but half of them on RAID10 unless it is zeroed whole.
std::uint64_t pd_sync_sectors(std::int32_t dg_id, std::int32_t mode, std::size_t members,
                              std::uint64_t block_num, bool zero_init);

// `bytes` rounded up to whole stripes (one block on every data member), in
// blocks. Never wraps: a request near 2^64 bytes stays as large as it was
// asked. 0 for an unknown mode or an impossible count (logged).
std::uint64_t align_vd_blocks(std::int32_t mode, std::size_t members, std::uint64_t bytes);

}  // namespace vorna
