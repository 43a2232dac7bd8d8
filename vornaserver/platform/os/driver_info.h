// The drivers a device can be bound to, as the device-installation interface
// lists them: one entry per driver (SP_DRVINFO_DATA_W in our shape) and the
// detail of one driver, which the caller reads into a byte buffer laid out as
// the host lays out SP_DRVINFO_DETAIL_DATA_W.
#pragma once

#include <cstdint>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// Kinds of driver lists (SPDIT_*).
namespace spdit {
inline constexpr DWord kClassDriver = 1;
inline constexpr DWord kCompatDriver = 2;
}  // namespace spdit

// One driver of a device's driver list.
struct DriverInfoData {
  DWord driver_type = 0;
  WString description;
  WString manufacturer;
  WString provider;
  std::uint64_t driver_version = 0;
  std::uint64_t reserved = 0;  // which driver of the list
};

// The detail buffer: a u32 size field that must hold kFixedSize, then fixed
// fields and UTF-16 texts at these offsets; the hardware id and the
// compatible ids follow at kHardwareIdOffset as a list of NUL-terminated
// texts ended by one more NUL, so the required size is kHardwareIdOffset plus
// 2 bytes per character of that list.
namespace driver_detail {
inline constexpr DWord kFixedSize = 1584;
inline constexpr DWord kInfDateOffset = 4;            // FILETIME
inline constexpr DWord kCompatIdsOffsetOffset = 12;   // u32, in characters from the hardware id
inline constexpr DWord kCompatIdsLengthOffset = 16;   // u32, in characters
inline constexpr DWord kReservedOffset = 24;          // u64
inline constexpr DWord kSectionNameOffset = 32;
inline constexpr DWord kSectionNameChars = 256;
inline constexpr DWord kInfFileNameOffset = 544;
inline constexpr DWord kInfFileNameChars = 260;
inline constexpr DWord kDescriptionOffset = 1064;
inline constexpr DWord kDescriptionChars = 256;
inline constexpr DWord kHardwareIdOffset = 1576;
static_assert(kSectionNameOffset + 2 * kSectionNameChars == kInfFileNameOffset);
static_assert(kInfFileNameOffset + 2 * kInfFileNameChars == kDescriptionOffset);
static_assert(kDescriptionOffset + 2 * kDescriptionChars == kHardwareIdOffset);
// One UTF-16 character of the hardware id, rounded up to the structure's 8-byte alignment.
static_assert(kFixedSize == (kHardwareIdOffset + 2 + 7) / 8 * 8);
}  // namespace driver_detail

// DiInstallDevice flags.
namespace diid {
inline constexpr DWord kForce = 0x1;
}  // namespace diid

// Errors of the driver calls beside the common ones.
namespace err {
inline constexpr DWord kNoDriverSelected = 0xE0000203u;
}  // namespace err

}  // namespace vorna::os
