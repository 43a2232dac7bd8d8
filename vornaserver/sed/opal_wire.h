// The TCG Storage wire format the self-encrypting-drive client and a drive
// share: token bytes, the ComPacket / Packet / SubPacket frame, the Level 0
// Discovery layout and the transfer sizes. All multi-byte fields are
// big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "vornaserver/platform/byte_layout.h"

namespace vorna::opal {

using layout::Byte;
using layout::Field;
using layout::tiles;

// `size` bytes of `value`, most significant first.
inline void store_be(Byte* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<Byte>(value >> (8 * (size - 1 - i)));
}
inline std::uint64_t load_be(const Byte* at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | at[i];
  return v;
}

// A field outside `bytes` is neither written nor read (it reads as 0).
template <class F, class T>
void put_be(std::span<Byte> bytes, T value) {
  static_assert(std::is_integral_v<T> && sizeof(T) == F::size, "value width differs from the field");
  if (bytes.size() < F::end) return;
  store_be(bytes.data() + F::offset, static_cast<std::make_unsigned_t<T>>(value), F::size);
}

template <class F, class T>
T get_be(std::span<const Byte> bytes) {
  static_assert(std::is_integral_v<T> && sizeof(T) == F::size, "value width differs from the field");
  if (bytes.size() < F::end) return T{0};
  return static_cast<T>(load_be(bytes.data() + F::offset, F::size));
}

// Control tokens of the data stream.
namespace token {
inline constexpr Byte kStartList = 0xF0;
inline constexpr Byte kEndList = 0xF1;
inline constexpr Byte kStartName = 0xF2;
inline constexpr Byte kEndName = 0xF3;
inline constexpr Byte kCall = 0xF8;
inline constexpr Byte kEndOfData = 0xF9;
inline constexpr Byte kEndOfSession = 0xFA;
}  // namespace token

// Atom headers as a token object holds them.
namespace atom {
inline constexpr std::uint16_t kEmpty = 0;
inline constexpr std::uint16_t kUint1 = 0x81;
inline constexpr std::uint16_t kUint2 = 0x82;
inline constexpr std::uint16_t kUint4 = 0x84;
inline constexpr std::uint16_t kUint8 = 0x88;
inline constexpr std::uint16_t kShortBytes = 0xA0;   // + length, 1..15
inline constexpr std::uint16_t kMediumBytes = 0xD000;  // + length
inline constexpr Byte kMediumByte = 0xD0;
inline constexpr Byte kTinyMax = 0x80;        // first bytes read as a tiny atom
inline constexpr Byte kIntegerMax = 0x8A;     // widest integer header read (10 bytes)
inline constexpr Byte kShortBytesMax = 0xAF;
inline constexpr std::size_t kMaxData = 32;   // an atom never holds more
}  // namespace atom

// Method status codes a drive answers with.
namespace status {
inline constexpr std::uint32_t kSuccess = 0x00;
inline constexpr std::uint32_t kNotAuthorized = 0x01;
inline constexpr std::uint32_t kInvalidParameter = 0x0C;
inline constexpr std::uint32_t kAuthorityLockedOut = 0x12;
inline constexpr std::uint32_t kFail = 0x3F;
}  // namespace status

// The frame of one method call or answer: a ComPacket header, one Packet
// header and one SubPacket header, followed by the payload.
struct Frame {
  using ComReserved = Field<0, 4>;
  using ComId = Field<4, 2>;
  using ComIdExtension = Field<6, 2>;
  using OutstandingData = Field<8, 4>;
  using MinTransfer = Field<12, 4>;
  using ComLength = Field<16, 4>;  // bytes after the ComPacket header
  using TperSession = Field<20, 4>;
  using HostSession = Field<24, 4>;
  using SequenceNumber = Field<28, 4>;
  using PacketReserved = Field<32, 2>;
  using AckType = Field<34, 2>;
  using Acknowledgement = Field<36, 4>;
  using PacketLength = Field<40, 4>;  // bytes after the Packet header, padding included
  using SubReserved = Field<44, 6>;
  using SubKind = Field<50, 2>;
  using SubLength = Field<52, 4>;  // payload bytes without padding
  static constexpr std::size_t kComHeaderSize = 20;
  static constexpr std::size_t kPacketHeaderSize = 24;
  static constexpr std::size_t kSubHeaderSize = 12;
  static constexpr std::size_t kPacketOffset = kComHeaderSize;
  static constexpr std::size_t kSubOffset = kPacketOffset + kPacketHeaderSize;
  static constexpr std::size_t kPayloadOffset = kSubOffset + kSubHeaderSize;
  static_assert(tiles<kPayloadOffset, ComReserved, ComId, ComIdExtension, OutstandingData,
                      MinTransfer, ComLength, TperSession, HostSession, SequenceNumber,
                      PacketReserved, AckType, Acknowledgement, PacketLength, SubReserved,
                      SubKind, SubLength>());
  static_assert(kPayloadOffset == 56);

  // The Packet length for a payload of `payload` bytes: headers and payload
  // rounded up to whole 4-byte words.
  static constexpr std::uint32_t packet_length(std::size_t payload) {
    return static_cast<std::uint32_t>((payload + kSubHeaderSize + 3) / 4 * 4);
  }
  // All bytes of a frame carrying `payload` bytes.
  static constexpr std::size_t total_size(std::size_t payload) {
    return kSubOffset + packet_length(payload);
  }
};

// Level 0 Discovery: a 48-byte header, then feature descriptors of a 4-byte
// header and `Length` data bytes each.
struct Level0Header {
  using ParameterLength = Field<0, 4>;  // bytes after this field
  using Revision = Field<4, 4>;
  using Reserved = Field<8, 8>;
  using Vendor = Field<16, 32>;
  static constexpr std::size_t kSize = 48;
  static_assert(tiles<kSize, ParameterLength, Revision, Reserved, Vendor>());
};

struct FeatureHeader {
  using Code = Field<0, 2>;
  using Version = Field<2, 1>;
  using Length = Field<3, 1>;  // data bytes after this header
  static constexpr std::size_t kSize = 4;
  static_assert(tiles<kSize, Code, Version, Length>());
};

namespace feature {
inline constexpr std::uint16_t kTper = 0x0001;
inline constexpr std::uint16_t kLocking = 0x0002;
inline constexpr std::uint16_t kGeometry = 0x0003;
inline constexpr std::uint16_t kEnterprise = 0x0100;
inline constexpr std::uint16_t kOpalV1 = 0x0200;
inline constexpr std::uint16_t kSingleUser = 0x0201;
inline constexpr std::uint16_t kDataStore = 0x0202;
inline constexpr std::uint16_t kOpalV2 = 0x0203;
// The Locking feature's first data byte.
inline constexpr Byte kLockingSupported = 0x01;
inline constexpr Byte kLockingEnabled = 0x02;
inline constexpr Byte kLocked = 0x04;
}  // namespace feature

// ComID management (security protocol 2): STACK_RESET aborts every session
// open on a ComID and drops what waits to be received there. The request and
// its answer start alike; the answer adds the outcome.
struct StackReset {
  using ComId = Field<0, 2>;
  using ComIdExtension = Field<2, 2>;
  using RequestCode = Field<4, 4>;
  using Reserved = Field<8, 2>;
  using AvailableLength = Field<10, 2>;  // bytes after this field: 4
  using Outcome = Field<12, 4>;         // 0 success, 1 failure
  static constexpr std::size_t kRequestSize = 8;
  static constexpr std::size_t kAnswerSize = 16;
  static constexpr std::uint32_t kRequestCode = 2;
  static_assert(tiles<kRequestSize, ComId, ComIdExtension, RequestCode>());
  static_assert(tiles<kAnswerSize, ComId, ComIdExtension, RequestCode, Reserved, AvailableLength,
                      Outcome>());
};
inline constexpr std::uint8_t kProtocolComIdManagement = 2;
// A ComID-management transfer moves a buffer of this size.
inline constexpr std::size_t kComIdTransferSize = 512;

inline constexpr std::uint8_t kProtocolTcg = 1;
inline constexpr std::uint16_t kLevel0ComId = 1;
inline constexpr std::size_t kDiscoverySize = 2048;
// Every method call and answer moves a whole buffer of this size.
inline constexpr std::size_t kTransferSize = 4096;

}  // namespace vorna::opal
