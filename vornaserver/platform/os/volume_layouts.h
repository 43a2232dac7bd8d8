// The volume and disk-attribute requests the server sends through device
// control, and their records in the host's x64 layout. Defined once here for
// the server and the simulated devices alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/platform/os/types.h"

namespace vorna::os::storage {

namespace ioctl {
inline constexpr DWord kGetDeviceNumber = 0x2D1080;        // IOCTL_STORAGE_GET_DEVICE_NUMBER
inline constexpr DWord kGetVolumeDiskExtents = 0x560000;   // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
inline constexpr DWord kLockVolume = 0x90018;              // FSCTL_LOCK_VOLUME
inline constexpr DWord kUnlockVolume = 0x9001C;            // FSCTL_UNLOCK_VOLUME
inline constexpr DWord kDismountVolume = 0x90020;          // FSCTL_DISMOUNT_VOLUME
inline constexpr DWord kSetDiskAttributes = 0x7C0F4;       // IOCTL_DISK_SET_DISK_ATTRIBUTES
inline constexpr DWord kGetDiskAttributes = 0x700F0;       // IOCTL_DISK_GET_DISK_ATTRIBUTES
}  // namespace ioctl

// STORAGE_DEVICE_NUMBER.
struct DeviceNumber {
  std::uint32_t device_type;  // FILE_DEVICE_DISK for a disk
  std::uint32_t device_number;
  std::uint32_t partition_number;
};
static_assert(sizeof(DeviceNumber) == 12);
inline constexpr std::uint32_t kFileDeviceDisk = 7;

// DISK_EXTENT and VOLUME_DISK_EXTENTS: a count, then the extents from byte 8.
struct DiskExtent {
  std::uint32_t disk_number;
  std::uint32_t reserved;
  std::int64_t starting_offset;
  std::int64_t extent_length;
};
static_assert(sizeof(DiskExtent) == 24);
static_assert(offsetof(DiskExtent, starting_offset) == 8);
struct VolumeDiskExtentsHeader {
  std::uint32_t number_of_disk_extents;
  std::uint32_t reserved;
};
inline constexpr std::size_t kFirstExtentOffset = 8;
static_assert(sizeof(VolumeDiskExtentsHeader) == kFirstExtentOffset);
// The smallest answer the host accepts a buffer for: the count and one extent.
inline constexpr std::size_t kVolumeDiskExtentsSize = kFirstExtentOffset + sizeof(DiskExtent);

// SET_DISK_ATTRIBUTES.
struct SetDiskAttributes {
  std::uint32_t version;  // the record's size
  std::uint8_t persist;   // 0: the change lasts until the disk goes away
  std::uint8_t reserved1[3];
  std::uint64_t attributes;
  std::uint64_t attributes_mask;
  std::uint32_t reserved2[4];
};
static_assert(sizeof(SetDiskAttributes) == 40);
static_assert(offsetof(SetDiskAttributes, persist) == 4);
static_assert(offsetof(SetDiskAttributes, attributes) == 8);
static_assert(offsetof(SetDiskAttributes, attributes_mask) == 16);
static_assert(offsetof(SetDiskAttributes, reserved2) == 24);
inline constexpr std::uint32_t kSetDiskAttributesVersion = sizeof(SetDiskAttributes);

// GET_DISK_ATTRIBUTES: the answer to the attribute query.
struct GetDiskAttributes {
  std::uint32_t version;  // the record's size
  std::uint32_t reserved1;
  std::uint64_t attributes;
};
static_assert(sizeof(GetDiskAttributes) == 16);
static_assert(offsetof(GetDiskAttributes, attributes) == 8);
inline constexpr std::uint32_t kGetDiskAttributesVersion = sizeof(GetDiskAttributes);

inline constexpr std::uint64_t kDiskAttributeOffline = 0x1;
inline constexpr std::uint64_t kDiskAttributeReadOnly = 0x2;

}  // namespace vorna::os::storage
