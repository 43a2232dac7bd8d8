// A kernel object of the simulated machine: what a handle stands for. Each
// kind (host file, pipe end, process, device) answers the calls it supports;
// everything else fails as Windows fails an unsupported call on that object.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/types.h"

namespace vorna::sim {

using os::DWord;

// The outcome of one transfer or device request. `pending` asks the handle
// table to report ERROR_IO_PENDING now and this outcome on
// GetOverlappedResult, as a device that completes later does.
struct IoResult {
  DWord error = os::err::kSuccess;
  DWord transferred = 0;
  bool pending = false;

  static IoResult ok(DWord transferred) { return {os::err::kSuccess, transferred, false}; }
  static IoResult fail(DWord error) { return {error, 0, false}; }
};

class SimObject {
 public:
  virtual ~SimObject() = default;

  // `offset` is set for an overlapped transfer, else the object's own position applies.
  virtual IoResult read(void* buffer, DWord length, std::optional<std::uint64_t> offset) {
    return IoResult::fail(os::err::kInvalidFunction);
  }
  virtual IoResult write(const void* buffer, DWord length, std::optional<std::uint64_t> offset) {
    return IoResult::fail(os::err::kInvalidFunction);
  }
  virtual DWord seek(std::int64_t distance, DWord method, std::int64_t* new_position) {
    return os::err::kInvalidFunction;
  }
  virtual DWord flush() { return os::err::kInvalidFunction; }
  // `overlapped` tells whether the handle was opened for overlapped I/O.
  virtual IoResult ioctl(DWord code, const void* in, DWord in_size, void* out, DWord out_size,
                         bool overlapped) {
    return IoResult::fail(os::err::kInvalidFunction);
  }
  // The NUMA node of the device behind the object.
  virtual DWord numa_node(std::uint16_t* node) { return os::err::kInvalidFunction; }
  // Waitable objects block until signalled; nullopt waits forever.
  // Returns kWaitObject0 or kWaitTimeout.
  virtual DWord wait(std::optional<std::chrono::milliseconds> timeout) {
    return os::kWaitObject0;
  }
};

}  // namespace vorna::sim
