/*
 * Turns one consistency-check entry from the GPU into an event code with its keys, and records it.
 * The entry's top byte is its kind and the masked rest its position. The group's mode decides
 * whether the position counts blocks or stripes. The virtual drive holding the first block, if
 * any, decides between a drive event and a group event.
 */
#include "vornaserver/raid/cc_entry_event.h"

#include <algorithm>
#include <string>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

std::string range_text(std::uint64_t first, std::uint64_t last) {
  return std::to_string(first) + "~" + std::to_string(last);
}

}  // namespace

CcEntryEvent cc_entry_event(VornaDriveGroup& group, std::uint64_t entry) {
  // The top 8 bits are the kind; only CCE_FOUND_INCONSISTENT counts as found, and every other kind
  // as fixed.
  const bool found = static_cast<std::int32_t>(entry >> 56) == CCE_FOUND_INCONSISTENT;
  const std::uint64_t position = entry & kCcEventPositionMask;
  const bool striped =
      group.mode() == vornapi::DGM_RAID5 || group.mode() == vornapi::DGM_RAID6;

  // A mirrored group's entry is one block; a parity group's a whole stripe.
  const std::uint64_t span =
      striped ? static_cast<std::uint64_t>(std::max(1, group.DataDriveCount())) : 1;
  // For example, a RAID5 group with 4 data drives at position 10 covers blocks 40 to 43, while a
  // mirror at position 10 covers block 10 alone. A data-drive count below 1 is raised to 1.
  const std::uint64_t first = position * span;
  const std::uint64_t last = first + span - 1;
  // Gives the location relative to base: 0 for the group's own offset, or a virtual drive's block
  // offset for a position within that drive. Stripes come out as a "first~last" range and single
  // blocks as one number.
  auto where = [&](std::uint64_t base) {
    return striped ? range_text(first - base, last - base) : std::to_string(first - base);
  };

  CcEntryEvent event;
  event.keys = {{"dg_id", std::to_string(group.dg_id())}, {"dg_offset", where(0)}};
  // Only the stripe's first block picks the virtual drive; with none, the event is a group event
  // without vd keys.
  if (const VornaVirtualDrive* vd = group.FindVDByOffset(first)) {
    event.code = found ? event_code::kVd12xInconsistFound : event_code::kVd12xInconsistFixed;
    event.keys["vd_id"] = std::to_string(vd->vd_id());
    event.keys["vd_offset"] = where(vd->block_offset());
  } else {
    event.code = found ? event_code::kDg12xInconsistFound : event_code::kDg12xInconsistFixed;
  }
  return event;
}

void RaiseCCEntryEvent(VornaDriveGroup& group, std::uint64_t entry) {
  const CcEntryEvent event = cc_entry_event(group, entry);
  // Without an event database the event is dropped.
  if (auto db = VornaEventDB::GetInstance()) db->AddEvent(event.code, event.keys);
}

}  // namespace vorna
