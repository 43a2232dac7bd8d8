/*
 * Derives per-member and per-drive sizes from a RAID mode and a member count. data_drive_count is
 * the base, and share_divisor reuses it, adding RAID1 as a divisor of 1. pd_required_sectors
 * divides the group's blocks by that divisor, and pd_sync_sectors halves the result for RAID10
 * unless it is zero-initialised. align_vd_blocks rounds a byte size up to whole stripes. Any count
 * that leaves no data member is logged and answered with 0 rather than divided by.
 */
#include "vornaserver/raid/drive_group_geometry.h"

#include <spdlog/spdlog.h>

#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna {
namespace {

// The divisor of a member's share: the members the group's blocks are
// spread over (RAID10 counts each mirror half once).
std::int64_t share_divisor(std::int32_t mode, std::size_t members) {
  switch (mode) {
    case vornapi::DGM_RAID0:
    case vornapi::DGM_RAID10:
    case vornapi::DGM_RAID5:
    case vornapi::DGM_RAID6: return data_drive_count(mode, members);
    // On RAID1 each member holds every block, so a member's share is the whole group.
    case vornapi::DGM_RAID1: return members > 0 ? 1 : kNoDataDrives;
    default: return kNoDataDrives;
  }
}

}  // namespace

std::int32_t parity_count_of(std::int32_t mode) {
  if (mode == vornapi::DGM_RAID5) return 1;
  if (mode == vornapi::DGM_RAID6) return 2;
  return 0;
}

std::int32_t data_drive_count(std::int32_t mode, std::size_t members) {
  const auto n = static_cast<std::int64_t>(members);
  std::int64_t data = kNoDataDrives;
  switch (mode) {
    case vornapi::DGM_RAID0:
    case vornapi::DGM_RAID10: data = n; break;
    case vornapi::DGM_RAID1: data = n > 0 ? 1 : 0; break;
    case vornapi::DGM_RAID5: data = n - 1; break;
    case vornapi::DGM_RAID6: data = n - 2; break;
    default: return kNoDataDrives;
  }
  // Counts of zero or below become kNoDataDrives. For example, RAID5 with one member gives 0, and
  // RAID6 with none gives -2; both return -1.
  return data > 0 ? static_cast<std::int32_t>(data) : kNoDataDrives;
}

std::uint64_t pd_required_sectors(std::int32_t dg_id, std::int32_t mode, std::size_t members,
                                  std::uint64_t block_num) {
  const std::int64_t divisor = share_divisor(mode, members);
  if (divisor <= 0) {
    // Modes whose values lie between RAID0 and RAID6 are logged as a bad member count; any other
    // value is logged as an unknown mode.
    if (mode >= vornapi::DGM_RAID0 && mode <= vornapi::DGM_RAID6) {
      spdlog::error("DG{}: {} members leave no data member", dg_id, members);
    } else {
      spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
    }
    return 0;
  }
  // A RAID10 member holds its share of the group twice (data and mirror).
  const std::uint64_t blocks = mode == vornapi::DGM_RAID10 ? block_num * 2 : block_num;
  if (mode == vornapi::DGM_RAID1) return block_num * kSectorsPerBlock;
  // Integer division drops any remainder. For example, RAID5 with 4 members and 1000 blocks gives
  // 1000 / 3 = 333 blocks, or 2664 sectors. RAID10 with 4 members gives 2000 / 4 = 500 blocks, or
  // 4000 sectors.
  return blocks / static_cast<std::uint64_t>(divisor) * kSectorsPerBlock;
}

std::uint64_t pd_sync_sectors(std::int32_t dg_id, std::int32_t mode, std::size_t members,
                              std::uint64_t block_num, bool zero_init) {
  const std::uint64_t sectors = pd_required_sectors(dg_id, mode, members, block_num);
  // A RAID10 member that is not zeroed whole is walked over only half its share, for example 2000
  // of 4000 sectors.
  return mode == vornapi::DGM_RAID10 && !zero_init ? sectors / 2 : sectors;
}

std::uint64_t align_vd_blocks(std::int32_t mode, std::size_t members, std::uint64_t bytes) {
  const std::int32_t data = data_drive_count(mode, members);
  if (data <= 0) {
    spdlog::error("Cannot align a VD size in mode {} with {} members", mode, members);
    return 0;
  }
  const std::uint64_t unit = static_cast<std::uint64_t>(data) * kBlockBytes;
  // Ceiling division into stripes. For example, RAID5 with 3 members has a 8192-byte unit, so
  // 10000 bytes need 2 units and give 4 blocks, while 8192 bytes give 2 blocks.
  const std::uint64_t units = bytes / unit + (bytes % unit != 0 ? 1 : 0);
  const std::uint64_t blocks = units * static_cast<std::uint64_t>(data);
  if (bytes % unit != 0) {
    // The rounded byte count may pass 2^64; it is logged exactly all the same.
    const unsigned __int128 rounded = static_cast<unsigned __int128>(blocks) * kBlockBytes;
    spdlog::info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  }
  return blocks;
}

}  // namespace vorna
