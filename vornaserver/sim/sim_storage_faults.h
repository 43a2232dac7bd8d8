// Faults a test can inject into one simulated storage device (an NVMe
// controller with everything behind it, or a SCSI disk): failing requests,
// failing I/O ranges, and answers edited after the device built them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vornaserver/sim/sim_object.h"

namespace vorna::sim {

inline constexpr DWord kAnyCode = 0;
inline constexpr DWord kAnyProperty = 0xFFFFFFFFu;

// A device-control request that fails with `error`: requests with control
// code `code` (kAnyCode: every code) and, for property requests, property
// `property` (kAnyProperty: every property). `times` < 0 keeps it until cleared.
struct RequestFault {
  DWord code = kAnyCode;
  DWord property = kAnyProperty;
  DWord error = os::err::kGenFailure;
  int times = -1;
};

// Reads and/or writes touching [offset, offset + length) fail with `error`.
struct IoFault {
  bool reads = true;
  bool writes = true;
  std::uint64_t offset = 0;
  std::uint64_t length = ~std::uint64_t{0};
  DWord error = os::err::kIoDevice;
  int times = -1;
};

// Edits an answer in place after the device built it: the output bytes and
// the count of bytes returned (a short or malformed descriptor).
using ReplyPatch = std::function<void(std::uint8_t* out, DWord out_size, DWord* returned)>;

class StorageFaults {
 public:
  void add(RequestFault fault);
  void add(IoFault fault);
  void patch_replies(DWord code, DWord property, ReplyPatch patch);
  void clear();

  // The error of the first matching fault (consuming one of its times).
  std::optional<DWord> request_error(DWord code, std::optional<DWord> property);
  std::optional<DWord> io_error(bool write, std::uint64_t offset, std::uint64_t length);
  void apply_patches(DWord code, std::optional<DWord> property, std::uint8_t* out,
                     DWord out_size, DWord* returned);

 private:
  struct Patch {
    DWord code;
    DWord property;
    ReplyPatch patch;
  };
  std::mutex mutex_;
  std::vector<RequestFault> requests_;
  std::vector<IoFault> io_;
  std::vector<Patch> patches_;
};

}  // namespace vorna::sim
