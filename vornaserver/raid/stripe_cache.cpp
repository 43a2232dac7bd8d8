/*
 * Builds the mapping program's command lines and runs them through run_command, which turns both a
 * failed start and a non-zero exit into a negative result. StripeCacheMapping keeps one flag,
 * active_. Setup sets it only after the create command succeeds, and Remove clears it only after
 * removal succeeds; CheckBusy and Remove do nothing for an inactive mapping. Removing a dirty
 * mapping takes StartFlush, then GetFlushProgress until it reads 1, then Remove.
 */
#include "vornaserver/raid/stripe_cache.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/exec.h"
#include "vornaserver/platform/file_util.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Drive sizes are in blocks and the table length in sectors: 1000 blocks give a table length of
// 8000.
constexpr std::uint64_t kSectorsPerBlock = 8;
// The status line, split on spaces, must have at least six pieces; the total and done counts are
// read from pieces 4 and 5, counted from zero.
constexpr int kStatusPieces = 6;
constexpr int kStatusTotalPiece = 4;
constexpr int kStatusDonePiece = 5;

// Runs a mapping command. The program ending with a non-zero status failed
// as surely as one that could not be started: -5, so no caller mistakes it
// for success.
int run_command(const std::string& command_line, std::string& output) {
  std::uint32_t exit_code = 0;
  const int ret = os_exec(command_line, output, &exit_code);
  if (ret < 0) return ret;
  if (exit_code != 0) {
    spdlog::debug("{} exited with status {}", command_line, exit_code);
    return -os::kEIO;
  }
  return 0;
}

// A lookup that found no disk yields "N/A"; that path is as unknown as an
// empty one and must never reach the mapping table.
bool path_known(const std::string& path) { return !path.empty() && path != kNoDiskPath; }

}  // namespace

std::string stripe_cache_name(std::int32_t dg_id, std::int32_t vd_id) {
  return fmt::format("dg{}vd{}", dg_id, vd_id);
}

std::string stripe_cache_setup_command(std::int32_t dg_id, std::int32_t vd_id,
                                       std::uint64_t block_num,
                                       std::int32_t data_drive_count,
                                       const std::string& dev_path,
                                       const std::string& cache_dev_path) {
  // The table starts at sector 0 and, after the target name, lists the data drive count, the
  // cached drive's device and the cache drive's device.
  return fmt::format("dmsetup create dg{}vd{} --table \"0 {} stripecache {} {} {} 0\"", dg_id,
                     vd_id, block_num * kSectorsPerBlock, data_drive_count, dev_path,
                     cache_dev_path);
}

std::string stripe_cache_busy_command(std::int32_t dg_id, std::int32_t vd_id) {
  return fmt::format("dmsetup info -c -o open --noheadings /dev/mapper/dg{}vd{}", dg_id, vd_id);
}

std::string stripe_cache_flush_command(std::int32_t dg_id, std::int32_t vd_id) {
  return fmt::format("dmsetup message /dev/mapper/dg{}vd{} 0 cleaner", dg_id, vd_id);
}

std::string stripe_cache_status_command(std::int32_t dg_id, std::int32_t vd_id) {
  return fmt::format("dmsetup status /dev/mapper/dg{}vd{}", dg_id, vd_id);
}

int StripeCacheMapping::Setup(const StripeCacheSide& cached, const StripeCacheSide* cache,
                              std::uint64_t block_num, std::int32_t data_drive_count,
                              bool zero_cache_head) {
  // These checks run before the active check, so a missing link or a stopped drive gives -22 even
  // for an active mapping.
  if (cache == nullptr) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -os::kEINVAL;
  }
  if (!cached.started) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -os::kEINVAL;
  }
  if (!cache->started) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -os::kEINVAL;
  }
  if (active_) return 0;

  std::string cache_path;
  std::string own_path;
  // Both paths are looked up afresh on every attempt. With six attempts that is at most five
  // one-second waits before -19, with no wait after the last attempt.
  for (int attempt = 1;; ++attempt) {
    cache_path = cache->dev_path();
    own_path = cached.dev_path();
    if (path_known(cache_path) && path_known(own_path)) break;
    if (attempt == kStripeCachePathAttempts) return -os::kENODEV;
    sleep_seconds(1);
  }

  // Zeroing comes before the mapping exists, so its failure leaves nothing made.
  if (zero_cache_head) {
    const int ret = write_file_at(cache_path, 0, kStripeCacheCleanBytes);
    if (ret < 0) return ret;
  }

  std::string output;
  const int ret = run_command(
      stripe_cache_setup_command(dg_id_, vd_id_, block_num, data_drive_count, own_path, cache_path),
      output);
  if (ret < 0) {
    spdlog::error("Failed to add stripe cache: {}", ret);
    return ret;
  }
  active_ = true;
  return 0;
}

int StripeCacheMapping::CheckBusy() const {
  if (!active_) return 0;
  std::string output;
  if (run_command(stripe_cache_busy_command(dg_id_, vd_id_), output) < 0) return -os::kEBUSY;
  // The open count must start the output. Empty output, or a leading space or letter, counts as
  // busy, as does any count other than zero.
  if (output.empty() || !std::isdigit(static_cast<unsigned char>(output.front()))) {
    return -os::kEBUSY;
  }
  return std::strtod(output.c_str(), nullptr) == 0.0 ? 0 : -os::kEBUSY;
}

int StripeCacheMapping::StartFlush() const {
  std::string output;
  const int ret = run_command(stripe_cache_flush_command(dg_id_, vd_id_), output);
  if (ret < 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", ret);
    return ret;
  }
  return 0;
}

int StripeCacheMapping::GetFlushProgress(float& progress) const {
  std::string output;
  const int ret = run_command(stripe_cache_status_command(dg_id_, vd_id_), output);
  if (ret < 0) {
    spdlog::debug("Failed to check flush progress: {}", ret);
    return ret;
  }
  std::vector<std::string> pieces;
  split_string(output, " ", pieces);
  if (pieces.size() < kStatusPieces) {
    spdlog::debug("Failed to parse progress string");
    return -os::kEINVAL;
  }
  // strtod yields 0 for text that is no number, so an unreadable total is caught here along with a
  // zero one. Example: total 200 and done 50 give 0.25.
  const double total = std::strtod(pieces[kStatusTotalPiece].c_str(), nullptr);
  if (total == 0.0) {
    spdlog::debug("Failed to parse total dirty blocks");
    return -os::kEINVAL;
  }
  progress = static_cast<float>(std::strtod(pieces[kStatusDonePiece].c_str(), nullptr) / total);
  return 0;
}

int StripeCacheMapping::Remove(bool wait_flushed, float* progress) {
  if (!active_) return 0;
  if (wait_flushed) {
    float done = 0;
    const int ret = GetFlushProgress(done);
    // The progress is written before the result is checked, so a failed query reports 0.
    if (progress != nullptr) *progress = done;
    if (ret < 0) return ret;
    // Only an exact 1 passes, which needs done to equal total.
    if (done != 1.0f) return -os::kEAGAIN;
  }
  // The host's platform layer offers no removal of a mapping: this is its stub.
  const std::string mapping = name();
  const int ret = platform_unsupported_op(mapping.c_str());
  if (ret < 0) {
    spdlog::error("Failed to remove stripe cache: {}", ret);
    return ret;
  }
  active_ = false;
  return 0;
}

}  // namespace vorna
