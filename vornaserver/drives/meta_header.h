// The 4096-byte header at the start of a drive's metadata area: which
// configuration the copy behind it belongs to, how long it is and its CRC.
// An older format (never written now) holds only the magic and, at byte 16,
// the length of the configuration copy.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vornaserver/platform/byte_layout.h"

namespace vorna {

// The header's first 16 bytes: "VornaTech Magic" and a NUL.
inline constexpr std::array<layout::Byte, 16> kMetaMagic = layout::text_bytes("VornaTech Magic");
inline constexpr std::uint64_t kMetaVersion = 1;

struct VornaMetaHeader {
  using Byte = layout::Byte;
  template <std::size_t O, std::size_t S>
  using Field = layout::Field<O, S>;

  using Magic = Field<0, 16>;
  using LegacyLength = Field<16, 8>;  // the older format reads its low 4 bytes
  using Version = Field<24, 8>;
  using Time = Field<32, 8>;
  using UuidLow = Field<40, 8>;
  using UuidHigh = Field<48, 8>;
  using ConfigLength = Field<56, 4>;
  using ConfigCrc = Field<60, 4>;
  using HeaderCrc = Field<64, 4>;
  using Reserved = Field<68, 4028>;
  static constexpr std::size_t kSize = 4096;
  static constexpr std::size_t kCrcCovered = HeaderCrc::offset;
  static_assert(layout::tiles<kSize, Magic, LegacyLength, Version, Time, UuidLow, UuidHigh,
                              ConfigLength, ConfigCrc, HeaderCrc, Reserved>());
};

using MetaHeaderBytes = std::array<std::uint8_t, VornaMetaHeader::kSize>;

// CRC-32 as zlib computes it, started from 0.
std::uint32_t meta_crc32(std::span<const std::uint8_t> bytes);

// The current-format header for `config` saved at `time` (seconds since 1970).
MetaHeaderBytes build_meta_header(std::span<const std::uint8_t> config, std::int64_t time,
                                  std::uint64_t uuid_low, std::uint64_t uuid_high);

}  // namespace vorna
