/*
 * Hands out instance ids from a fixed table of kCount slots, each tagged with its owner, and finds
 * a known controller by the instance it was given.
 */
#include "vornaserver/sim/sim_driver_state.h"

#include <algorithm>

namespace vorna::sim {

std::optional<std::uint32_t> InstanceIds::allocate(Owner owner) {
  // The scan starts from zero, so the lowest free id is reused first; it gives nullopt when every
  // slot is taken.
  for (std::uint32_t id = 0; id < kCount; ++id) {
    if (owners_[id] == Owner::kFree) {
      owners_[id] = owner;
      return id;
    }
  }
  return std::nullopt;
}

bool InstanceIds::release(std::uint32_t id, Owner owner) {
  // Only the owner that holds an id can free it; out-of-range ids and kFree as the owner are
  // refused.
  if (id >= kCount || owner == Owner::kFree || owners_[id] != owner) return false;
  owners_[id] = Owner::kFree;
  return true;
}

size_t InstanceIds::in_use() const {
  return static_cast<size_t>(
      std::count_if(owners_.begin(), owners_.end(), [](Owner o) { return o != Owner::kFree; }));
}

SimController* DriverState::controller_by_instance(std::uint32_t instance) {
  for (auto& [nqn, c] : controllers) {
    if (c.instance == instance) return &c;
  }
  return nullptr;
}

}  // namespace vorna::sim
