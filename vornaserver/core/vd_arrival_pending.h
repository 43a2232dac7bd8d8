// What a new virtual drive's disk waits for on its first arrival. Kept per
// group and virtual drive together (the key dg_id << 16 | vd_id), so that a
// pending action can only ever reach the drive it was meant for; read and
// written under the service lock; a restart forgets it.
#pragma once

#include <cstdint>
#include <map>

namespace vorna {

struct VdArrivalActions {
  bool vd_clean_pending = false;      // delete the partition layout (asked for at creation)
  bool vd_writeback_pending = false;  // switch the disk's caches on
};

std::map<std::uint32_t, VdArrivalActions>& vd_arrival_pending();

}  // namespace vorna
