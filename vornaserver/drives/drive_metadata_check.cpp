// check_metadata: does the configuration copy on a drive belong to the
// running configuration, at its epoch?
#include <spdlog/spdlog.h>

#include "vornaserver/drives/meta_copy_check.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

// Takes the drive offline at most once. A drive that is already disabled keeps its rebuild
// position and state; otherwise the rebuild position restarts from 0 and the state is updated to
// take in the new flag.
void VornaPhysicalDrive::mark_offline() {
  if (flags_ & vornapi::PDF_DISABLED) return;
  rebuild_pos_ = 0;
  flags_ |= vornapi::PDF_DISABLED;
  update_state(kStateKeep);
}

// Answers 0 when the copy is skipped or valid, and -EINVAL otherwise. Only a bad magic, an
// unreadable header or copy, and a copy of another configuration take the drive offline; a bad
// version, checksum, parse or epoch only reports the copy invalid and leaves the drive as it is.
int VornaPhysicalDrive::check_metadata(std::uint64_t epoch, std::uint64_t uuid_high,
                                       std::uint64_t uuid_low) {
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
  // Drives in an unusable state are not read, just as write_config_metadata does not write to
  // them.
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
  const auto read_config = [this](std::uint8_t* out, std::size_t length) {
    return internal_read(kMetaConfig, out, length);
  };
  // The configuration region's size bounds the length the header announces, so a corrupt length is
  // refused before a buffer is allocated.
  const MetaCopyCheck check = check_meta_copy(header, read_config, kMetaRegions[kMetaConfig].size,
                                              epoch, uuid_high, uuid_low);
  // The older format has no uuid or checksums, so only its magic, length, parse and epoch are
  // judged.
  if (check.legacy) spdlog::debug("PD{}: detected old metadata format", pd_id_);
  switch (check.verdict) {
    case MetaCopyVerdict::kValid:
      break;
    case MetaCopyVerdict::kBadMagic:
      spdlog::error("PD{}: invalid metadata header; mark offline", pd_id_);
      mark_offline();
      return kInvalid;
    case MetaCopyVerdict::kBadVersion:
      spdlog::warn("PD{}: invalid metadata version", pd_id_);
      return kInvalid;
    case MetaCopyVerdict::kBadHeaderChecksum:
      spdlog::warn("PD{}: invalid metadata checksum", pd_id_);
      return kInvalid;
    case MetaCopyVerdict::kUuidMismatch:
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id_);
      mark_offline();
      return kInvalid;
    case MetaCopyVerdict::kConfigUnreadable:
      spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id_);
      mark_offline();
      return kInvalid;
    case MetaCopyVerdict::kBadConfigChecksum:
      spdlog::warn("PD{}: invalid config checksum in metadata", pd_id_);
      return kInvalid;
    case MetaCopyVerdict::kConfigUnparsable:
      spdlog::warn("PD{}: failed to parse config in metadata", pd_id_);
      return kInvalid;
    // Outdated means an older epoch than the running one, and kEpochAhead a newer one; in both
    // cases the drive stays online.
    case MetaCopyVerdict::kOutdated:
      spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id_,
                   check.found_epoch, epoch);
      return kInvalid;
    case MetaCopyVerdict::kEpochAhead:
      spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id_,
                   check.found_epoch, epoch);
      return kInvalid;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id_);
  return 0;
}

}  // namespace vorna
