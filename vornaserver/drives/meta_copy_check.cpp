/*
 * Judges a metadata header and the configuration copy behind it in a fixed order, stopping at the
 * first failure. It checks the magic; for the current format, the version, header CRC and uuid;
 * then the length against the region, the read, the copy's CRC, the parse and the epoch. The drive
 * is touched only through read_config.
 */
#include "vornaserver/drives/meta_copy_check.h"

#include <vector>

#include "vornaserver/api/proto/vornaapi_private.pb.h"

namespace vorna {

MetaCopyCheck check_meta_copy(std::span<const std::uint8_t, VornaMetaHeader::kSize> header,
                              const MetaConfigRead& read_config, std::uint64_t region_size,
                              std::uint64_t epoch, std::uint64_t uuid_high,
                              std::uint64_t uuid_low) {
  using H = VornaMetaHeader;
  using V = MetaCopyVerdict;
  MetaCopyCheck check;
  const std::span<const std::uint8_t> h(header);
  // The default verdict is kBadMagic, so this return sets nothing.
  if (layout::get_bytes<H::Magic>(h) != kMetaMagic) return check;

  const auto legacy_length = static_cast<std::uint32_t>(
      layout::get<H::LegacyLength, std::uint64_t>(h) & 0xFFFFFFFFu);
  // The current format writes 0 in these bytes. Any non-zero low half therefore marks the older
  // format, and that value is its copy's length.
  check.legacy = legacy_length != 0;
  std::uint64_t length = legacy_length;
  const auto verdict = [&check](V v) {
    check.verdict = v;
    return check;
  };
  if (!check.legacy) {
    if (layout::get<H::Version, std::uint64_t>(h) != kMetaVersion) return verdict(V::kBadVersion);
    if (meta_crc32(h.first(H::kCrcCovered)) != layout::get<H::HeaderCrc, std::uint32_t>(h)) {
      return verdict(V::kBadHeaderChecksum);
    }
    if (layout::get<H::UuidHigh, std::uint64_t>(h) != uuid_high ||
        layout::get<H::UuidLow, std::uint64_t>(h) != uuid_low) {
      return verdict(V::kUuidMismatch);
    }
    length = layout::get<H::ConfigLength, std::uint32_t>(h);
  }
  // The older format's length is whatever the drive holds.
  if (length > region_size) return verdict(V::kConfigUnreadable);
  std::vector<std::uint8_t> config(length, 0);
  if (read_config(config.data(), config.size()) != 0) return verdict(V::kConfigUnreadable);
  if (!check.legacy && meta_crc32(config) != layout::get<H::ConfigCrc, std::uint32_t>(h)) {
    return verdict(V::kBadConfigChecksum);
  }
  vornapi::VornaConfig stored;
  if (!stored.ParseFromArray(config.data(), static_cast<int>(config.size()))) {
    return verdict(V::kConfigUnparsable);
  }
  check.found_epoch = stored.config_epoch();
  // A copy newer than the running epoch is refused just as an older one is; only an equal epoch is
  // valid.
  if (check.found_epoch < epoch) return verdict(V::kOutdated);
  if (check.found_epoch > epoch) return verdict(V::kEpochAhead);
  return verdict(V::kValid);
}

}  // namespace vorna
