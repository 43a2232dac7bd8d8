// The drive-group state machine: a group's state follows from its RAID mode,
// its flags and its members' states alone, recomputed from scratch at every
// call. The group stores the result and records the change as an event.
#pragma once

#include <cstdint>
#include <vector>

namespace vorna {

// What the state machine looks at in one member: its PhysicalDriveState and
// whether its data is stale (the drive's PDF_DEGRADED bit).
struct DriveGroupMemberState {
  std::int32_t state = 0;
  bool stale = false;
};

struct DriveGroupStateInput {
  std::int32_t dg_id = 0;
  std::int32_t mode = 0;
  std::int32_t parity_count = 0;
  std::uint32_t flags = 0;
  // The group's stored state (DGS_UNKNOWN before the first computation).
  std::int32_t state = 0;
  // In member order: RAID10 pairs member i with member n - 1 - i.
  std::vector<DriveGroupMemberState> members;
};

struct DriveGroupStateResult {
  std::int32_t state = 0;
  std::uint32_t flags = 0;
};

// The group's new state and flags. A failed group gains DGF_INCONSISTENT and
// loses its background-work flags; a mirrored group that degrades while
// resyncing loses DGF_RESYNC. An unknown mode or a state the resync rule does
// not expect is logged and leaves the stored state and flags as they were.
DriveGroupStateResult UpdateState(const DriveGroupStateInput& input);

// Records the event of a group entering `new_state` from `old_state`, with the
// keys "dg_id" and "st_old". Nothing is recorded when the state is unchanged.
// 0, or the event database's failure (-os::kENODEV when it cannot be opened).
int RecordDGStateChange(std::int32_t dg_id, std::int32_t old_state, std::int32_t new_state);

}  // namespace vorna
