// The records the server and the kernel driver exchange: one definition each,
// with its little-endian layout checked at compile time. Every byte that is
// not a named field is sent as zero and ignored on receipt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vornaserver/platform/byte_layout.h"
#include "vornaserver/platform/os/types.h"

namespace vorna::driver {

using layout::Byte;
using layout::Field;
using layout::tiles;

// A record of one u32: an instance, a dg id or a virtual-drive key as input;
// an allocated id, a CPU count or a PCI register value as output.
struct U32Record {
  std::uint32_t value = 0;

  using Value = Field<0, 4>;
  static constexpr std::size_t kSize = 4;
  static_assert(tiles<kSize, Value>());
  std::array<Byte, kSize> encode() const;
  static U32Record decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const U32Record&, const U32Record&) = default;
};

// {dg id, instance}: the reset of a member drive.
struct MemberResetRecord {
  std::uint32_t dg_id = 0;
  std::uint32_t instance = 0;

  using DgId = Field<0, 4>;
  using Instance = Field<4, 4>;
  static constexpr std::size_t kSize = 8;
  static_assert(tiles<kSize, DgId, Instance>());
  std::array<Byte, kSize> encode() const;
  static MemberResetRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const MemberResetRecord&, const MemberResetRecord&) = default;
};

// Map and unmap of driver memory into the server's address space.
struct MapRecord {
  std::uint64_t physical_address = 0;
  std::uint64_t mapped_address = 0;  // 0 in a map request; filled by the driver
  std::uint64_t length = 0;

  using PhysicalAddress = Field<0, 8>;
  using MappedAddress = Field<8, 8>;
  using Length = Field<16, 8>;
  static constexpr std::size_t kSize = 24;
  static_assert(tiles<kSize, PhysicalAddress, MappedAddress, Length>());
  std::array<Byte, kSize> encode() const;
  static MapRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const MapRecord&, const MapRecord&) = default;
};

// A local NVMe controller as the driver knows it; the server fills only the NQN.
struct ControllerRecord {
  std::uint64_t register_base = 0;  // physical; doorbells at + 4096
  std::uint64_t capacity_sectors = 0;  // 512-byte sectors; 0 while unknown to the driver
  std::uint32_t instance = 0;
  std::uint32_t io_queues = 0;
  std::uint16_t doorbell_stride = 0;  // bytes
  std::uint16_t forces_doorbell_forwarding = 0;
  std::uint16_t queue_length = 0;
  std::uint16_t max_transfer_pages = 0;
  std::uint16_t lba_shift = 0;
  std::uint16_t mpsmin = 0;
  std::string nqn;     // at most 223 bytes
  std::string model;   // 40 bytes
  std::string serial;  // 20 bytes
  std::uint32_t timeout_ms = 0;
  std::uint32_t controller_value = 0;  // a further value the drive keeps

  using RegisterBase = Field<0, 8>;
  using Unused8 = Field<8, 8>;
  using CapacitySectors = Field<16, 8>;
  using Instance = Field<24, 4>;
  using IoQueues = Field<28, 4>;
  using DoorbellStride = Field<32, 2>;
  using ForcesDoorbellForwarding = Field<34, 2>;
  using QueueLength = Field<36, 2>;
  using MaxTransferPages = Field<38, 2>;
  using LbaShift = Field<40, 2>;
  using Mpsmin = Field<42, 2>;
  using Unused44 = Field<44, 32>;
  using Nqn = Field<76, 223>;
  using Model = Field<299, 40>;
  using Serial = Field<339, 20>;
  using Unused359 = Field<359, 9>;
  using TimeoutMs = Field<368, 4>;
  using ControllerValue = Field<372, 4>;
  using Unused376 = Field<376, 8>;
  static constexpr std::size_t kSize = 384;
  static_assert(tiles<kSize, RegisterBase, Unused8, CapacitySectors, Instance, IoQueues,
                      DoorbellStride, ForcesDoorbellForwarding, QueueLength, MaxTransferPages,
                      LbaShift, Mpsmin, Unused44, Nqn, Model, Serial, Unused359, TimeoutMs,
                      ControllerValue, Unused376>());
  std::array<Byte, kSize> encode() const;
  static ControllerRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const ControllerRecord&, const ControllerRecord&) = default;
};

// A block device registered by its physical-device-object name.
struct BlockDeviceRecord {
  static constexpr std::uint32_t kKind = 65;
  // The I/O queues the driver serves for every registered block device (and
  // for a fake drive): how many, their length as a power of two, and the
  // logical block size as a power of two (512-byte sectors).
  static constexpr std::int32_t kQueues = 65;
  static constexpr std::int32_t kQueueLength = 9;
  static constexpr std::int32_t kLbaShift = 9;

  std::uint32_t instance = 0;  // filled by the driver
  std::uint32_t kind = kKind;
  // UTF-8, at most 256 bytes; the wrapper finds the device by it and sends it
  // with its first byte set to 0.
  std::string path;
  os::WString pdo_name;  // at most 256 UTF-16 units

  using Instance = Field<0, 4>;
  using Kind = Field<4, 4>;
  using Path = Field<8, 256>;
  using PdoName = Field<264, 512>;
  static constexpr std::size_t kSize = 776;
  static_assert(tiles<kSize, Instance, Kind, Path, PdoName>());
  std::array<Byte, kSize> encode() const;
  static BlockDeviceRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const BlockDeviceRecord&, const BlockDeviceRecord&) = default;
};

inline constexpr std::size_t kMaxMembers = 32;

// A member word: instance in bits 16..31, the drive's state in bits 0..15.
constexpr std::uint32_t member_word(std::uint16_t instance, std::uint16_t state) {
  return static_cast<std::uint32_t>(instance) << 16 | state;
}

struct DriveGroupRecord {
  std::uint32_t dg_id = 0;
  std::uint64_t size_blocks = 0;  // 4 KiB blocks
  std::uint8_t parity_drives = 0;
  std::uint8_t member_count = 0;
  std::uint32_t state = 0;      // driver state code
  std::uint32_t raid_mode = 0;  // 1 RAID 0, 2 RAID 1, 3 RAID 10, 4 RAID 5, 5 RAID 6
  std::array<std::uint32_t, kMaxMembers> members{};

  using DgId = Field<0, 4>;
  using Zero4 = Field<4, 4>;
  using SizeBlocks = Field<8, 8>;
  using ParityDrives = Field<16, 1>;
  using MemberCount = Field<17, 1>;
  using Zero18 = Field<18, 2>;
  using State = Field<20, 4>;
  using RaidMode = Field<24, 4>;
  using Members = Field<28, 128>;
  using Zero156 = Field<156, 4>;
  static constexpr std::size_t kSize = 160;
  static_assert(tiles<kSize, DgId, Zero4, SizeBlocks, ParityDrives, MemberCount, Zero18, State,
                      RaidMode, Members, Zero156>());
  std::array<Byte, kSize> encode() const;
  static DriveGroupRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const DriveGroupRecord&, const DriveGroupRecord&) = default;
};

struct DriveGroupResumeRecord {
  std::uint32_t dg_id = 0;
  std::uint32_t state = 0;
  std::uint32_t read_only = 0;
  std::array<std::uint32_t, kMaxMembers> members{};

  using DgId = Field<0, 4>;
  using State = Field<4, 4>;
  using ReadOnly = Field<8, 4>;
  using Members = Field<12, 128>;
  static constexpr std::size_t kSize = 140;
  static_assert(tiles<kSize, DgId, State, ReadOnly, Members>());
  std::array<Byte, kSize> encode() const;
  static DriveGroupResumeRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const DriveGroupResumeRecord&, const DriveGroupResumeRecord&) = default;
};

struct VirtualDriveRecord {
  std::uint64_t first_block = 0;  // within the group, 4 KiB blocks
  std::uint64_t blocks = 0;
  std::uint32_t dg_id = 0;
  std::uint32_t vd_id = 0;
  std::uint32_t ready = 0;
  std::uint32_t stripe = 0;
  std::uint32_t parity_layout = 0;
  std::string nqn;       // at most 222 bytes and a NUL
  std::string model;     // 40 bytes, blank padded by the sender
  std::string serial;    // 20 bytes
  std::string firmware;  // 8 bytes
  std::array<Byte, 16> nguid{};
  std::array<Byte, 8> eui64{};
  std::uint8_t stripe_shift = 0;  // 5..9
  std::uint8_t redundant = 0;     // 1 unless RAID 0
  std::uint8_t no_doorbell_forwarding = 0;

  using FirstBlock = Field<0, 8>;
  using Blocks = Field<8, 8>;
  using DgId = Field<16, 4>;
  using VdId = Field<20, 4>;
  using Ready = Field<24, 4>;
  using Stripe = Field<28, 4>;
  using ParityLayout = Field<32, 4>;
  using Zero36 = Field<36, 32>;
  using Nqn = Field<68, 223>;
  using Model = Field<291, 40>;
  using Serial = Field<331, 20>;
  using Firmware = Field<351, 8>;
  using Nguid = Field<359, 16>;
  using Eui64 = Field<375, 8>;
  using StripeShift = Field<383, 1>;
  using Redundant = Field<384, 1>;
  using Zero385 = Field<385, 1>;
  using NoDoorbellForwarding = Field<386, 1>;
  using Zero387 = Field<387, 5>;
  static constexpr std::size_t kSize = 392;
  static_assert(tiles<kSize, FirstBlock, Blocks, DgId, VdId, Ready, Stripe, ParityLayout, Zero36,
                      Nqn, Model, Serial, Firmware, Nguid, Eui64, StripeShift, Redundant, Zero385,
                      NoDoorbellForwarding, Zero387>());
  std::array<Byte, kSize> encode() const;
  static VirtualDriveRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const VirtualDriveRecord&, const VirtualDriveRecord&) = default;
};

// The key by which the driver knows a virtual drive.
constexpr std::uint32_t virtual_drive_key(std::uint32_t dg_id, std::uint32_t vd_id) {
  return dg_id << 16 | (vd_id & 0xFFFF);
}

struct VdResumeRecord {
  std::uint32_t key = 0;
  std::uint32_t ready = 0;

  using Key = Field<0, 4>;
  using Ready = Field<4, 4>;
  static constexpr std::size_t kSize = 8;
  static_assert(tiles<kSize, Key, Ready>());
  std::array<Byte, kSize> encode() const;
  static VdResumeRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const VdResumeRecord&, const VdResumeRecord&) = default;
};

// Doorbell forwarding for a member controller.
struct DoorbellForwardRecord {
  std::uint32_t instance = 0;
  std::uint32_t io_queues = 0;
  std::uint32_t dg_id = 0;

  using Instance = Field<0, 4>;
  using IoQueues = Field<4, 4>;
  using DgId = Field<8, 4>;
  static constexpr std::size_t kSize = 12;
  static_assert(tiles<kSize, Instance, IoQueues, DgId>());
  std::array<Byte, kSize> encode() const;
  static DoorbellForwardRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const DoorbellForwardRecord&, const DoorbellForwardRecord&) = default;
};

// The driver's version: NUL-terminated text.
struct VersionRecord {
  std::string text;

  using Text = Field<0, 64>;
  static constexpr std::size_t kSize = 64;
  static_assert(tiles<kSize, Text>());
  std::array<Byte, kSize> encode() const;
  static VersionRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const VersionRecord&, const VersionRecord&) = default;
};

// An NQN of up to 223 bytes; one that fills the record has no NUL.
struct NqnRecord {
  std::string nqn;

  using Nqn = Field<0, 223>;
  static constexpr std::size_t kSize = 223;
  static_assert(tiles<kSize, Nqn>());
  std::array<Byte, kSize> encode() const;
  static NqnRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const NqnRecord&, const NqnRecord&) = default;
};

// The drive group a controller (by NQN) now belongs to. At most 223 bytes of
// the NQN are sent, so byte 223 is always the text's NUL.
struct DgIdRecord {
  static constexpr std::size_t kMaxNqn = 223;
  std::string nqn;
  std::uint32_t dg_id = 0;

  using Nqn = Field<0, 224>;
  using DgId = Field<224, 4>;
  static constexpr std::size_t kSize = 228;
  static_assert(tiles<kSize, Nqn, DgId>());
  std::array<Byte, kSize> encode() const;
  static DgIdRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const DgIdRecord&, const DgIdRecord&) = default;
};

// The header of an internal read, write or cache flush on a member drive; a
// write's data follows it in the same input.
struct InternalIoHeader {
  static constexpr std::uint32_t kRead = 0;
  static constexpr std::uint32_t kWrite = 1;
  static constexpr std::uint32_t kFlush = 2;

  std::uint32_t drive_id = 0;
  std::uint32_t instance = 0;
  std::uint32_t direction = kRead;
  std::uint64_t buffer_address = 0;  // the caller's buffer; informative only
  std::uint64_t offset = 0;          // bytes on the drive
  std::uint64_t length = 0;          // bytes

  using DriveId = Field<0, 4>;
  using Instance = Field<4, 4>;
  using Direction = Field<8, 4>;
  using Zero12 = Field<12, 4>;
  using BufferAddress = Field<16, 8>;
  using Offset = Field<24, 8>;
  using Length = Field<32, 8>;
  static constexpr std::size_t kSize = 40;
  static_assert(tiles<kSize, DriveId, Instance, Direction, Zero12, BufferAddress, Offset, Length>());
  std::array<Byte, kSize> encode() const;
  static InternalIoHeader decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const InternalIoHeader&, const InternalIoHeader&) = default;
};

// A security send: a 12-byte header, the payload, four zero bytes.
struct SecuritySendRecord {
  std::uint32_t drive_id = 0;  // the drive's instance
  std::uint8_t protocol = 0;
  std::uint16_t com_id = 0;
  std::vector<Byte> payload;

  using DriveId = Field<0, 4>;
  using Protocol = Field<4, 1>;
  using Zero5 = Field<5, 1>;
  using ComId = Field<6, 2>;
  using PayloadLength = Field<8, 4>;
  static constexpr std::size_t kHeaderSize = 12;
  static constexpr std::size_t kTrailerSize = 4;
  static_assert(tiles<kHeaderSize, DriveId, Protocol, Zero5, ComId, PayloadLength>());
  std::vector<Byte> encode() const;
  // Refuses a record whose length field, zero bytes or size disagree.
  static bool decode(std::span<const Byte> bytes, SecuritySendRecord* out);
  friend bool operator==(const SecuritySendRecord&, const SecuritySendRecord&) = default;
};

struct SecurityReceiveRecord {
  std::uint32_t drive_id = 0;
  std::uint8_t protocol = 0;
  std::uint16_t com_id = 0;

  using DriveId = Field<0, 4>;
  using Protocol = Field<4, 1>;
  using Zero5 = Field<5, 1>;
  using ComId = Field<6, 2>;
  using Zero8 = Field<8, 8>;
  static constexpr std::size_t kSize = 16;
  static_assert(tiles<kSize, DriveId, Protocol, Zero5, ComId, Zero8>());
  std::array<Byte, kSize> encode() const;
  static SecurityReceiveRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const SecurityReceiveRecord&, const SecurityReceiveRecord&) = default;
};

// The driver's request counters.
struct TestInfoRecord {
  std::uint32_t total_gpu_requests = 0;
  std::uint32_t inflight_gpu_requests = 0;
  std::uint32_t total_cpu_requests = 0;
  std::uint32_t inflight_cpu_requests = 0;

  using TotalGpu = Field<0, 4>;
  using InflightGpu = Field<4, 4>;
  using TotalCpu = Field<8, 4>;
  using InflightCpu = Field<12, 4>;
  static constexpr std::size_t kSize = 16;
  static_assert(tiles<kSize, TotalGpu, InflightGpu, TotalCpu, InflightCpu>());
  std::array<Byte, kSize> encode() const;
  static TestInfoRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const TestInfoRecord&, const TestInfoRecord&) = default;
};

// One PCI configuration-space access.
struct PciConfigRecord {
  std::uint64_t address = 0;  // packed PCI address
  std::uint32_t offset = 0;
  std::uint32_t value = 0;    // 0 in a read; masked to the width in a write
  std::uint64_t width = 0;    // 1, 2 or 4 bytes

  using Address = Field<0, 8>;
  using Offset = Field<8, 4>;
  using Value = Field<12, 4>;
  using Width = Field<16, 8>;
  static constexpr std::size_t kSize = 24;
  static_assert(tiles<kSize, Address, Offset, Value, Width>());
  std::array<Byte, kSize> encode() const;
  static PciConfigRecord decode(std::span<const Byte, kSize> bytes);
  friend bool operator==(const PciConfigRecord&, const PciConfigRecord&) = default;
};

// The addresses of the memory areas the driver set aside.
struct PreallocMemTable {
  static constexpr std::size_t kEntries = 5480;
  std::vector<std::uint64_t> addresses = std::vector<std::uint64_t>(kEntries, 0);

  static constexpr std::size_t kSize = kEntries * 8;
  static_assert(kSize == 43840);
  std::vector<Byte> encode() const;
  static PreallocMemTable decode(std::span<const Byte, kSize> bytes);
};

// The DMA pool description is read field by field by the DMA space; here it
// is bytes of this size.
inline constexpr std::size_t kDmaPoolDescriptionSize = 4264;

}  // namespace vorna::driver
