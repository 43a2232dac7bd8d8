// The event one entry of the GPU's consistency-check list becomes: where the
// inconsistency lies in the group (and in which virtual drive), and whether
// it was only found or also fixed.
#pragma once

#include <cstdint>

#include "vornaserver/events/event_catalogue.h"

namespace vorna {

class VornaDriveGroup;

struct CcEntryEvent {
  std::uint64_t code = 0;
  EventKeys keys;
};

// Mirrored groups report a group block, parity groups a stripe, which covers
// the data-drive count of blocks from position x count on and is attributed to
// the virtual drive of its first block. Kind 1 counts as found, every other
// kind as fixed.
CcEntryEvent cc_entry_event(VornaDriveGroup& group, std::uint64_t entry);

// Records the entry's event in the event database.
void RaiseCCEntryEvent(VornaDriveGroup& group, std::uint64_t entry);

}  // namespace vorna
