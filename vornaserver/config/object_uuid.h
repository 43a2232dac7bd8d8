// 64-bit identifiers of drives, drive groups and virtual drives: milliseconds
// since 2021-01-01 00:00 local standard time in bits 22-63, 8 random bits in
// bits 6-13, the kind in bits 0-5. Strictly increasing within a process.
#pragma once

#include <cstdint>

namespace vorna {

enum ObjectKind : std::uint32_t {
  kObjectPhysicalDrive = 0,
  kObjectDriveGroup = 1,
  kObjectVirtualDrive = 2,
};

std::uint64_t make_object_uuid(std::uint32_t kind);

}  // namespace vorna
