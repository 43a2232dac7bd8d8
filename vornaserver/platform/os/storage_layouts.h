// The storage requests the server sends to disks and NVMe devices through
// device control, and the records they carry, in the host's x64 layout.
// Each record is defined once here; the server builds and parses them and
// the simulated devices answer them, so both sides share these definitions.
// Records travel as raw bytes: build them with the structs below and copy
// them into the request buffer (the host is little-endian, as the records are).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vornaserver/platform/os/types.h"

namespace vorna::os::storage {

static_assert(std::endian::native == std::endian::little,
              "storage records are little-endian and copied as they are");

// The record of type T at byte `at` of a buffer (records need no alignment there).
template <typename T>
T record_at(const void* bytes, std::size_t at = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(bytes) + at, sizeof(T));
  return value;
}

// Device control codes.
namespace ioctl {
inline constexpr DWord kQueryProperty = 0x2D1400;            // IOCTL_STORAGE_QUERY_PROPERTY
inline constexpr DWord kSetProperty = 0x2D93FC;              // IOCTL_STORAGE_SET_PROPERTY
inline constexpr DWord kManageDataSetAttributes = 0x2D9404;  // IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES
inline constexpr DWord kDiskGetLengthInfo = 0x7405C;         // IOCTL_DISK_GET_LENGTH_INFO
}  // namespace ioctl

// STORAGE_PROPERTY_ID values the server asks for.
namespace property {
inline constexpr DWord kDevice = 0;                   // StorageDeviceProperty
inline constexpr DWord kDeviceId = 2;                 // StorageDeviceIdProperty
inline constexpr DWord kSeekPenalty = 7;              // StorageDeviceSeekPenaltyProperty
inline constexpr DWord kAdapterProtocolSpecific = 49;  // StorageAdapterProtocolSpecificProperty
inline constexpr DWord kDeviceProtocolSpecific = 50;   // StorageDeviceProtocolSpecificProperty
}  // namespace property

inline constexpr DWord kStandardQuery = 0;  // PropertyStandardQuery
inline constexpr DWord kStandardSet = 0;    // PropertyStandardSet

inline constexpr DWord kProtocolTypeNvme = 3;

// STORAGE_PROTOCOL_NVME_DATA_TYPE.
namespace nvme_data {
inline constexpr DWord kIdentify = 1;
inline constexpr DWord kLogPage = 2;
inline constexpr DWord kFeature = 3;
}  // namespace nvme_data

// STORAGE_PROPERTY_QUERY: the header of a property query; the parameters
// (for protocol queries a ProtocolSpecificData) follow at byte 8.
struct PropertyQuery {
  std::uint32_t property_id;
  std::uint32_t query_type;
};
inline constexpr std::size_t kPropertyQueryParametersOffset = 8;
static_assert(sizeof(PropertyQuery) == kPropertyQueryParametersOffset);

// STORAGE_PROTOCOL_SPECIFIC_DATA. Its protocol data offset counts from the
// start of this record.
struct ProtocolSpecificData {
  std::uint32_t protocol_type;
  std::uint32_t data_type;
  std::uint32_t request_value;
  std::uint32_t request_sub_value;
  std::uint32_t data_offset;
  std::uint32_t data_length;
  std::uint32_t fixed_return_data;
  std::uint32_t request_sub_value2;
  std::uint32_t request_sub_value3;
  std::uint32_t request_sub_value4;
};
static_assert(sizeof(ProtocolSpecificData) == 40);
static_assert(offsetof(ProtocolSpecificData, data_type) == 4);
static_assert(offsetof(ProtocolSpecificData, request_value) == 8);
static_assert(offsetof(ProtocolSpecificData, request_sub_value) == 12);
static_assert(offsetof(ProtocolSpecificData, data_offset) == 16);
static_assert(offsetof(ProtocolSpecificData, data_length) == 20);
static_assert(offsetof(ProtocolSpecificData, fixed_return_data) == 24);

// STORAGE_PROTOCOL_DATA_DESCRIPTOR: the answer to a protocol query, written
// over the query buffer. Version and Size both hold the record size.
struct ProtocolDataDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  ProtocolSpecificData data;
};
static_assert(sizeof(ProtocolDataDescriptor) == 48);
static_assert(offsetof(ProtocolDataDescriptor, data) == kPropertyQueryParametersOffset);
inline constexpr std::uint32_t kProtocolDescriptorVersion = sizeof(ProtocolDataDescriptor);

// STORAGE_PROPERTY_SET: the header of a property change; parameters at byte 8.
struct PropertySet {
  std::uint32_t property_id;
  std::uint32_t set_type;
};
static_assert(sizeof(PropertySet) == kPropertyQueryParametersOffset);

// STORAGE_PROTOCOL_SPECIFIC_DATA_EXT: the parameters of a protocol set.
struct ProtocolSpecificDataExt {
  std::uint32_t protocol_type;
  std::uint32_t data_type;
  std::uint32_t data_value;
  std::uint32_t data_sub_value;
  std::uint32_t data_offset;
  std::uint32_t data_length;
  std::uint32_t fixed_return_data;
  std::uint32_t data_sub_value2;
  std::uint32_t data_sub_value3;
  std::uint32_t data_sub_value4;
  std::uint32_t data_sub_value5;
  std::uint32_t reserved[5];
};
static_assert(sizeof(ProtocolSpecificDataExt) == 64);
static_assert(offsetof(ProtocolSpecificDataExt, data_sub_value) == 12);
static_assert(offsetof(ProtocolSpecificDataExt, data_offset) == 16);
static_assert(offsetof(ProtocolSpecificDataExt, fixed_return_data) == 24);

// DEVICE_MANAGE_DATA_SET_ATTRIBUTES, optionally followed by ranges.
struct ManageDataSetAttributes {
  std::uint32_t size;
  std::uint32_t action;
  std::uint32_t flags;
  std::uint32_t parameter_block_offset;
  std::uint32_t parameter_block_length;
  std::uint32_t data_set_ranges_offset;
  std::uint32_t data_set_ranges_length;
};
static_assert(sizeof(ManageDataSetAttributes) == 28);
static_assert(offsetof(ManageDataSetAttributes, flags) == 8);
static_assert(offsetof(ManageDataSetAttributes, data_set_ranges_offset) == 20);

// DEVICE_DATA_SET_RANGE: byte offset and length of one range.
struct DataSetRange {
  std::int64_t starting_offset;
  std::uint64_t length_in_bytes;
};
static_assert(sizeof(DataSetRange) == 16);
// Ranges follow the attributes record at the next 8-byte boundary.
inline constexpr std::uint32_t kFirstRangeOffset = 32;

inline constexpr std::uint32_t kDsmActionTrim = 1;
inline constexpr std::uint32_t kDsmFlagEntireDataSetRange = 0x00000001;
inline constexpr std::uint32_t kDsmFlagTrimNotFsAllocated = 0x80000000;

// STORAGE_DEVICE_DESCRIPTOR (fixed part). Offsets of the texts count from the
// start of the descriptor; 0 means absent.
struct DeviceDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  std::uint8_t device_type;
  std::uint8_t device_type_modifier;
  std::uint8_t removable_media;
  std::uint8_t command_queueing;
  std::uint32_t vendor_id_offset;
  std::uint32_t product_id_offset;
  std::uint32_t product_revision_offset;
  std::uint32_t serial_number_offset;
  std::uint32_t bus_type;
  std::uint32_t raw_properties_length;
  std::uint8_t raw_device_properties[4];
};
static_assert(sizeof(DeviceDescriptor) == 40);
static_assert(offsetof(DeviceDescriptor, product_id_offset) == 16);
static_assert(offsetof(DeviceDescriptor, bus_type) == 28);
inline constexpr std::uint32_t kDeviceDescriptorVersion = sizeof(DeviceDescriptor);

// DEVICE_SEEK_PENALTY_DESCRIPTOR: whether the disk pays for seeks, which is
// how the host tells a rotational disk.
struct SeekPenaltyDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  std::uint8_t incurs_seek_penalty;
  std::uint8_t reserved[3];
};
static_assert(sizeof(SeekPenaltyDescriptor) == 12);
static_assert(offsetof(SeekPenaltyDescriptor, incurs_seek_penalty) == 8);
inline constexpr std::uint32_t kSeekPenaltyDescriptorVersion = sizeof(SeekPenaltyDescriptor);

inline constexpr std::uint32_t kBusTypeSas = 0x0A;
inline constexpr std::uint32_t kBusTypeNvme = 0x11;

// STORAGE_DEVICE_ID_DESCRIPTOR (fixed part); identifiers start at byte 12.
struct DeviceIdDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  std::uint32_t number_of_identifiers;
  std::uint8_t identifiers[4];
};
static_assert(sizeof(DeviceIdDescriptor) == 16);
static_assert(offsetof(DeviceIdDescriptor, number_of_identifiers) == 8);
static_assert(offsetof(DeviceIdDescriptor, identifiers) == 12);
inline constexpr std::uint32_t kDeviceIdDescriptorVersion = sizeof(DeviceIdDescriptor);

// STORAGE_IDENTIFIER (fixed part); the identifier bytes start at byte 16.
struct Identifier {
  std::uint32_t code_set;
  std::uint32_t type;
  std::uint16_t identifier_size;
  std::uint16_t next_offset;
  std::uint32_t association;
};
static_assert(sizeof(Identifier) == 16);
static_assert(offsetof(Identifier, identifier_size) == 8);
static_assert(offsetof(Identifier, next_offset) == 10);
static_assert(offsetof(Identifier, association) == 12);
inline constexpr std::size_t kIdentifierBytesOffset = sizeof(Identifier);

// STORAGE_IDENTIFIER_CODE_SET, STORAGE_IDENTIFIER_TYPE, STORAGE_ASSOCIATION_TYPE.
namespace id_code_set {
inline constexpr std::uint32_t kBinary = 1;
inline constexpr std::uint32_t kAscii = 2;
inline constexpr std::uint32_t kUtf8 = 3;
}  // namespace id_code_set
namespace id_type {
inline constexpr std::uint32_t kVendorId = 1;  // T10 vendor identification
inline constexpr std::uint32_t kEui64 = 2;
inline constexpr std::uint32_t kFcphName = 3;  // NAA
inline constexpr std::uint32_t kScsiNameString = 8;
}  // namespace id_type
namespace id_association {
inline constexpr std::uint32_t kDevice = 0;
inline constexpr std::uint32_t kPort = 1;
inline constexpr std::uint32_t kTarget = 2;
}  // namespace id_association

// GET_LENGTH_INFORMATION.
struct LengthInformation {
  std::int64_t length;
};
static_assert(sizeof(LengthInformation) == 8);

}  // namespace vorna::os::storage
