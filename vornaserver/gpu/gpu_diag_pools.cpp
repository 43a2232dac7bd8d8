/*
 * Copies three GPU device symbols into the caller's buffer at fixed offsets, queuing each copy on
 * a stream of its own and waiting on it before destroying the stream.
 */
#include "vornaserver/gpu/gpu_diag_pools.h"

#include <spdlog/spdlog.h>

#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

// Ties the dump layout to the device symbols' sizes, so a size change on the GPU side fails the
// build instead of truncating or overrunning the buffer.
static_assert(kDiagCmdPoolBytes == gpu_rt::symbol_info(gpu_rt::DevSymbol::raid_cmd_pool).size);
static_assert(kDiagJobPoolBytes == gpu_rt::symbol_info(gpu_rt::DevSymbol::pjob_pool).size);

int copy_gpu_diag_pools(std::uint8_t* buffer) {
  auto& gpu = gpu_rt::api();
  gpu_rt::Stream stream = 0;
  if (const auto e = gpu.stream_create(&stream); e != gpu_rt::err::kSuccess) {
    spdlog::error("Failed to create diag stream, {}", e);
    return os::kFailed;
  }
  struct Piece {
    gpu_rt::DevSymbol symbol;
    std::size_t offset;
    std::size_t size;
    const char* failure;
  };
  const Piece pieces[] = {
      {gpu_rt::DevSymbol::raid_pool_used, kDiagPoolUsedOffset, kDiagPoolUsedBytes,
       "Failed to copy RCMD pool used, {}"},
      {gpu_rt::DevSymbol::raid_cmd_pool, kDiagCmdPoolOffset, kDiagCmdPoolBytes,
       "Failed to copy RCMD pool, {}"},
      {gpu_rt::DevSymbol::pjob_pool, kDiagJobPoolOffset, kDiagJobPoolBytes,
       "Failed to copy Parity Job pool, {}"},
  };
  int result = 0;
  // Copies stop at the first failure, and later pieces keep whatever the buffer already held.
  for (const auto& p : pieces) {
    const auto e = gpu.memcpy_from_symbol_async(buffer + p.offset, p.symbol, p.size, 0, stream);
    if (e != gpu_rt::err::kSuccess) {
      spdlog::error(fmt::runtime(p.failure), e);
      result = os::kFailed;
      break;
    }
  }
  // The stream goes in every case, after what was queued on it has finished
  // writing into the caller's buffer.
  if (gpu.stream_synchronize(stream) != gpu_rt::err::kSuccess && result == 0) {
    // A sync failure that follows a copy failure is not logged again, and -1 is returned once
    // either way.
    spdlog::error("Failed to synchronize diag stream");
    result = os::kFailed;
  }
  gpu.stream_destroy(stream);
  return result;
}

}  // namespace vorna
