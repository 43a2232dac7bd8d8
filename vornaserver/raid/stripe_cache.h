// The stripe-cache mapping of a virtual drive: a block-device mapping, named
// after the cached drive, that puts a cache virtual drive in front of it. It is
// made, queried and flushed through an external mapping program run by
// os_exec; its removal goes through the platform layer. The virtual drive
// holds one StripeCacheMapping and calls it under the service mutex.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vorna {

// One side of a cache pairing as the set-up needs it.
struct StripeCacheSide {
  bool started = false;
  // The drive's device path lookup (the virtual drive's GetDevPath).
  std::function<std::string()> dev_path;
};

// Set-up waits for both device paths this many times, a second apart.
inline constexpr int kStripeCachePathAttempts = 6;
// Bytes zeroed at the head of the cache drive by a clean set-up.
inline constexpr std::uint64_t kStripeCacheCleanBytes = 4096;

// Command lines, for the cached drive's group and drive ids.
std::string stripe_cache_name(std::int32_t dg_id, std::int32_t vd_id);
std::string stripe_cache_setup_command(std::int32_t dg_id, std::int32_t vd_id,
                                       std::uint64_t block_num,
                                       std::int32_t data_drive_count,
                                       const std::string& dev_path,
                                       const std::string& cache_dev_path);
std::string stripe_cache_busy_command(std::int32_t dg_id, std::int32_t vd_id);
std::string stripe_cache_flush_command(std::int32_t dg_id, std::int32_t vd_id);
std::string stripe_cache_status_command(std::int32_t dg_id, std::int32_t vd_id);

class StripeCacheMapping {
 public:
  // `dg_id` and `vd_id` are those of the cached drive, which names the mapping.
  StripeCacheMapping(std::int32_t dg_id, std::int32_t vd_id) : dg_id_(dg_id), vd_id_(vd_id) {}

  // True while this system believes the mapping exists.
  bool active() const { return active_; }
  std::string name() const { return stripe_cache_name(dg_id_, vd_id_); }

  // Sets the mapping up in front of `cached` (this drive, `block_num` blocks
  // in a group of `data_drive_count` data drives) with `cache` (null without
  // a cache link). `zero_cache_head` zeroes the head of the cache drive first.
  // 0 (also when already active), -22 for a missing link or a drive not
  // started, -19 when a device path stays unknown, or the failing step's result.
  int Setup(const StripeCacheSide& cached, const StripeCacheSide* cache, std::uint64_t block_num,
            std::int32_t data_drive_count, bool zero_cache_head);

  // 0 when nothing holds the mapping open (or it is not active), -16 otherwise:
  // a failed or unreadable query counts as busy.
  int CheckBusy() const;

  // Asks the mapping to write its dirty blocks back.
  int StartFlush() const;

  // The share of dirty blocks written back, 0 to 1. -22 for output that
  // cannot be read, or the query's failure.
  int GetFlushProgress(float& progress) const;

  // Removes an active mapping. With `wait_flushed` the flush progress is read
  // first (stored in `progress` when given) and anything short of 1 gives -11.
  // A failure leaves the mapping active.
  int Remove(bool wait_flushed, float* progress);

 private:
  std::int32_t dg_id_;
  std::int32_t vd_id_;
  bool active_ = false;
};

}  // namespace vorna
