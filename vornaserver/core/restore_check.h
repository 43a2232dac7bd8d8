// What the activation checks before it restores drive groups from the
// configuration: the store itself never writes anything else, but a damaged or
// hand-edited file must not make the restore index past a table, name a
// stripe-cache partner that is not there, or close a chain of caches on itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vornaserver/api/proto/vornaapi_private.pb.h"

namespace vorna {

// Virtual-drive ids of one group are below this (the per-id tables hold 8).
inline constexpr int kMaxVirtualDriveIds = 8;

// 0 when every group entry can be restored as it stands; otherwise -22 after
// an error log that names the first entry found wanting. Looks at the group
// table only: unknown member GUIDs are the restore's own finding.
int check_restorable_groups(const vornapi::VornaConfig& config);

// The keys of a configuration table in ascending order: the tables iterate in
// no defined order, and groups and their drives are restored by id.
template <class Map>
std::vector<std::int32_t> sorted_keys(const Map& map) {
  std::vector<std::int32_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace vorna
