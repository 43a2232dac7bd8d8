// The order and sizes of the kernel driver's preallocated DMA buffers, as the
// DMA space maps them into its address table (and as the driver lays them out).
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna::dma_table {

inline constexpr int kIpcPage = 0;
inline constexpr int kFirstDgSq = 1;        // entry g * 128 + q
inline constexpr int kFirstDgCq = 513;      // entry 512 + g * 128 + q
inline constexpr int kFirstDriveSq = 1025;  // entry 1024 + i * 65 + q
inline constexpr int kFirstDriveCq = 3105;  // entry 3104 + i * 65 + q
inline constexpr int kFirstDriveDoorbell = 5185;
inline constexpr int kFirstDgDoorbell = 5217;
inline constexpr int kEntries = 5221;
// The driver's table holds more addresses than the server uses.
inline constexpr int kPreallocAddresses = 5480;
inline constexpr std::uint64_t kPageBytes = 4096;

// The size of entry `i`'s buffer.
constexpr std::uint64_t buffer_size(int i) {
  if (i < kFirstDgSq) return kPageBytes;
  if (i < kFirstDgCq) return kDgSqBytes;
  if (i < kFirstDriveSq) return kDgCqBytes;
  if (i < kFirstDriveCq) return kDriveSqBytes;
  if (i < kFirstDriveDoorbell) return kDriveCqBytes;
  return kPageBytes;
}

}  // namespace vorna::dma_table
