// The copy of the GPU code's command and parity-job pools taken after a GPU
// assertion, for the diagnostic report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna {

// The dump's layout: raid_pool_used at 0 (4 bytes, 4 left unwritten),
// raid_cmd_pool at 8, pjob_pool after it.
inline constexpr std::size_t kDiagPoolUsedOffset = 0;
inline constexpr std::size_t kDiagPoolUsedBytes = 4;
inline constexpr std::size_t kDiagCmdPoolOffset = 8;
inline constexpr std::size_t kDiagCmdPoolBytes = 4210688;
inline constexpr std::size_t kDiagJobPoolOffset = kDiagCmdPoolOffset + kDiagCmdPoolBytes;
inline constexpr std::size_t kDiagJobPoolBytes = 136314904;
inline constexpr std::size_t kDiagPoolsBytes = kDiagJobPoolOffset + kDiagJobPoolBytes;
static_assert(kDiagJobPoolOffset == 4210696);
static_assert(kDiagPoolsBytes == 0x8604020);

// Fills `buffer` (kDiagPoolsBytes bytes) from the GPU on a stream of its own;
// 0, or -1 after logging which copy failed.
int copy_gpu_diag_pools(std::uint8_t* buffer);

}  // namespace vorna
