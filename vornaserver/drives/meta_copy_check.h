// Whether the configuration copy in a drive's metadata area belongs to the
// running configuration: the header and the copy behind it, read as bytes the
// drive hands back (anything at all), judged without touching the drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "vornaserver/drives/meta_header.h"

namespace vorna {

enum class MetaCopyVerdict {
  kValid,
  kBadMagic,           // no metadata header at all
  kBadVersion,
  kBadHeaderChecksum,
  kUuidMismatch,       // another configuration's copy
  kConfigUnreadable,   // a length the region cannot hold, or the read failed
  kBadConfigChecksum,
  kConfigUnparsable,
  kOutdated,           // the copy's epoch is behind the running one
  kEpochAhead,
};

struct MetaCopyCheck {
  MetaCopyVerdict verdict = MetaCopyVerdict::kBadMagic;
  bool legacy = false;          // the older header format (no checksums, no uuid)
  std::uint64_t found_epoch = 0;  // the copy's epoch, once it parsed
};

// Reads `length` bytes of the configuration region into `out`; 0 or a
// negative error.
using MetaConfigRead = std::function<int(std::uint8_t* out, std::size_t length)>;

// Judges `header` (the header region as read) and the copy `read_config`
// gives, against the running configuration's `epoch` and uuid halves. A
// length beyond `region_size` is refused before anything is read or
// allocated for it.
MetaCopyCheck check_meta_copy(std::span<const std::uint8_t, VornaMetaHeader::kSize> header,
                              const MetaConfigRead& read_config, std::uint64_t region_size,
                              std::uint64_t epoch, std::uint64_t uuid_high,
                              std::uint64_t uuid_low);

}  // namespace vorna
