// The two disk requests a new virtual drive's disk receives when it first
// arrives: switch its caches on, and delete its partition layout.
#pragma once

#include <cstdint>

#include "vornaserver/platform/os/types.h"

namespace vorna::os::disk_setup {

namespace ioctl {
inline constexpr DWord kSetCacheInformation = 0x7C0D8;  // IOCTL_DISK_SET_CACHE_INFORMATION
inline constexpr DWord kDeleteDriveLayout = 0x7C100;    // IOCTL_DISK_DELETE_DRIVE_LAYOUT
}  // namespace ioctl

// DISK_CACHE_INFORMATION: three flags, the two retention priorities, then
// the prefetch limits (unused here; left 0).
struct DiskCacheInformation {
  std::uint8_t parameters_savable = 0;
  std::uint8_t read_cache_enabled = 0;
  std::uint8_t write_cache_enabled = 0;
  std::uint8_t padding0 = 0;
  std::int32_t read_retention_priority = 0;
  std::int32_t write_retention_priority = 0;
  std::uint16_t disable_prefetch_transfer_length = 0;
  std::uint8_t prefetch_scalar = 0;
  std::uint8_t padding1 = 0;
  std::uint16_t minimum = 0;
  std::uint16_t maximum = 0;
  std::uint16_t maximum_blocks = 0;
  std::uint16_t padding2 = 0;
};
static_assert(sizeof(DiskCacheInformation) == 24);

}  // namespace vorna::os::disk_setup
