// The UIDs the client names: two fixed tables mapping a small index to an
// 8-byte UID in wire order, and the indices the client uses.
#pragma once

#include <array>
#include <cstdint>

#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

using Uid = std::array<Byte, 8>;

inline constexpr std::uint32_t kObjectUidCount = 35;
inline constexpr std::uint32_t kMethodUidCount = 16;

// Object table indices the client uses.
inline constexpr std::uint32_t kSmuidIndex = 0;
inline constexpr std::uint32_t kLockingSpIndex = 3;
inline constexpr std::uint32_t kAdmin1Index = 7;
inline constexpr std::uint32_t kGlobalRangeIndex = 13;
// Method table indices the client uses.
inline constexpr std::uint32_t kStartSessionIndex = 1;
inline constexpr std::uint32_t kSetIndex = 12;

// The table entry; every index below the table's count is present (a larger
// one answers the all-zero UID, which names nothing).
const Uid& GetObjectUid(std::uint32_t index);
const Uid& GetMethodUid(std::uint32_t index);

// The session manager's answer to StartSession, which the drive invokes.
inline constexpr Uid kSyncSessionUid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x03};

}  // namespace vorna::opal
