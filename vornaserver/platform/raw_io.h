// Raw reads and writes at byte offsets of a device (or file) path.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

namespace vorna {

// The smallest transfer: shorter ones are widened to this many bytes (a read
// returns the first `length`, a write pads the caller's bytes with zeros).
inline constexpr std::uint32_t kMinTransfer = 4096;

// Reads or writes `length` bytes at `offset` in one transfer. 0; -13 the
// path cannot be opened; -22 a length beyond one transfer (32 bits); -5 the
// seek or transfer failed or moved fewer than `length` bytes (a widened
// transfer may move fewer than its widened length near the end of a disk).
int dev_rw_at(const std::string& path, void* buffer, std::uint64_t offset, std::uint64_t length,
              bool read);

}  // namespace vorna
