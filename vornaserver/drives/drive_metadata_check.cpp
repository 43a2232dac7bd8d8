// check_metadata: does the configuration copy on a drive belong to the
// running configuration, at its epoch?
#include <spdlog/spdlog.h>

#include <vector>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/drives/meta_header.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

void VornaPhysicalDrive::mark_offline() {
  if (flags_ & vornapi::PDF_DISABLED) return;
  rebuild_pos_ = 0;
  flags_ |= vornapi::PDF_DISABLED;
  update_state(kStateKeep);
}

int VornaPhysicalDrive::check_metadata(std::uint64_t epoch, std::uint64_t uuid_high,
                                       std::uint64_t uuid_low) {
  using H = VornaMetaHeader;
  constexpr int kInvalid = -os::kEINVAL;
  if (flags_ & vornapi::PDF_NO_METADATA) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id_);
    return 0;
  }
  // The writer never gives a fake drive an area, and its internal I/O is not
  // supported: reading one would take every fake drive offline at each start.
  if (pd_type_ == vornapi::PDT_FAKE) {
    spdlog::debug("PD{}: skip checking metadata in fake PD", pd_id_);
    return 0;
  }
  if (!pd_state_is_usable(state_)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id_, pd_state_str(state_));
    return 0;
  }

  MetaHeaderBytes header{};
  if (internal_read(kMetaHeader, header.data(), header.size()) != 0) {
    spdlog::error("PD{}: failed to read metadata header; mark offline", pd_id_);
    mark_offline();
    return kInvalid;
  }
  if (!std::equal(kMetaMagic.begin(), kMetaMagic.end(), header.begin())) {
    spdlog::error("PD{}: invalid metadata header; mark offline", pd_id_);
    mark_offline();
    return kInvalid;
  }

  const std::span<const std::uint8_t> h(header);
  const auto legacy_length = static_cast<std::uint32_t>(
      layout::get<H::LegacyLength, std::uint64_t>(h) & 0xFFFFFFFFu);
  const bool current = legacy_length == 0;
  std::uint64_t length = legacy_length;
  if (current) {
    if (layout::get<H::Version, std::uint64_t>(h) != kMetaVersion) {
      spdlog::warn("PD{}: invalid metadata version", pd_id_);
      return kInvalid;
    }
    if (meta_crc32(h.first(H::kCrcCovered)) != layout::get<H::HeaderCrc, std::uint32_t>(h)) {
      spdlog::warn("PD{}: invalid metadata checksum", pd_id_);
      return kInvalid;
    }
    if (layout::get<H::UuidHigh, std::uint64_t>(h) != uuid_high ||
        layout::get<H::UuidLow, std::uint64_t>(h) != uuid_low) {
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id_);
      mark_offline();
      return kInvalid;
    }
    length = layout::get<H::ConfigLength, std::uint32_t>(h);
  } else {
    spdlog::debug("PD{}: detected old metadata format", pd_id_);
  }

  // A length the region cannot hold is refused before any buffer is made for
  // it: the older format's length is whatever the drive holds.
  if (length > kMetaRegions[kMetaConfig].size) {
    spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id_);
    mark_offline();
    return kInvalid;
  }
  std::vector<std::uint8_t> config(length, 0);
  if (internal_read(kMetaConfig, config.data(), length) != 0) {
    spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id_);
    mark_offline();
    return kInvalid;
  }
  if (current && meta_crc32(config) != layout::get<H::ConfigCrc, std::uint32_t>(h)) {
    spdlog::warn("PD{}: invalid config checksum in metadata", pd_id_);
    return kInvalid;
  }
  vornapi::VornaConfig stored;
  if (!stored.ParseFromArray(config.data(), static_cast<int>(config.size()))) {
    spdlog::warn("PD{}: failed to parse config in metadata", pd_id_);
    return kInvalid;
  }
  const std::uint64_t found = stored.config_epoch();
  if (found < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id_, found, epoch);
    return kInvalid;
  }
  if (found > epoch) {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id_, found,
                 epoch);
    return kInvalid;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id_);
  return 0;
}

}  // namespace vorna
