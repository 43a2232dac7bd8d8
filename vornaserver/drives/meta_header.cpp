/*
 * Computes the zlib CRC-32 used in metadata headers, and builds a current-format header around a
 * configuration copy.
 */
#include "vornaserver/drives/meta_header.h"

#include <zlib.h>

namespace vorna {

std::uint32_t meta_crc32(std::span<const std::uint8_t> bytes) {
  // zlib takes 32-bit lengths; a configuration copy is at most 2 MiB.
  return static_cast<std::uint32_t>(
      crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

MetaHeaderBytes build_meta_header(std::span<const std::uint8_t> config, std::int64_t time,
                                  std::uint64_t uuid_low, std::uint64_t uuid_high) {
  using H = VornaMetaHeader;
  MetaHeaderBytes b{};
  layout::put_bytes<H::Magic>(b, kMetaMagic);
  layout::put<H::LegacyLength>(b, std::uint64_t{0});
  layout::put<H::Version>(b, kMetaVersion);
  layout::put<H::Time>(b, time);
  layout::put<H::UuidLow>(b, uuid_low);
  layout::put<H::UuidHigh>(b, uuid_high);
  layout::put<H::ConfigLength>(b, static_cast<std::uint32_t>(config.size()));
  layout::put<H::ConfigCrc>(b, meta_crc32(config));
  // This is set last because its CRC covers bytes 0 to 63, which must already hold every other
  // field. LegacyLength stays 0 so that readers take this header as the current format.
  layout::put<H::HeaderCrc>(b, meta_crc32(std::span(b).first(H::kCrcCovered)));
  return b;
}

}  // namespace vorna
