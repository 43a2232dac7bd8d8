/*
 * Checks every warp's liveness stamp in the IPC page on each call. Stamps the warp has cleared are
 * re-armed with the current time, and warps whose stamp has aged are logged on the schedule
 * watchdog_reports gives.
 */
#include "vornaserver/gpu/gpu_watchdog.h"

#include <spdlog/spdlog.h>

namespace vorna {
namespace {

void check_stamp(std::int32_t* stamp, std::int32_t now, int grid, int block, int warp) {
  const std::int32_t s = shared_load(stamp);
  if (s == 0) {
    // The warp has reported since the last check: arm it again.
    shared_store(stamp, now);
    return;
  }
  // The values are widened before subtracting, so two 32-bit times cannot overflow the difference.
  const std::int64_t elapsed = std::int64_t{now} - s;
  if (watchdog_reports(elapsed)) {
    spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", grid, block, warp,
                  elapsed);
  }
}

}  // namespace

bool watchdog_reports(std::int64_t elapsed) {
  // E.g. 3 reports, 4 to 9 do not, 50 does, 610 does not, 1200 and 7200 do.
  if (elapsed < 3) return false;
  if (elapsed == 3) return true;
  if (elapsed <= 60) return elapsed % 10 == 0;
  if (elapsed < 3600) return elapsed % 600 == 0;
  return elapsed % 3600 == 0;
}

void gpu_watchdog(IPCPage* page, std::int32_t now, std::int32_t primary_block_count) {
  // Clamped to 0..kPrimaryMaxBlocks, so a negative or oversized count cannot run the loop past the
  // primary blocks.
  const int primary_blocks = primary_block_count < 0                 ? 0
                             : primary_block_count > kPrimaryMaxBlocks ? kPrimaryMaxBlocks
                                                                       : primary_block_count;
  for (int b = 0; b < primary_blocks; ++b) {
    for (int w = 0; w < kPrimaryWarpsPerBlock; ++w) {
      check_stamp(&page->primary_stamps[primary_stamp_index(b, w)], now, 1, b, w);
    }
  }
  for (int b = 0; b < kSecondaryBlocks; ++b) {
    for (int w = 0; w < kSecondaryWarpsPerBlock; ++w) {
      check_stamp(&page->secondary_stamps[secondary_stamp_index(b, w)], now, 2, b, w);
    }
  }
}

}  // namespace vorna
