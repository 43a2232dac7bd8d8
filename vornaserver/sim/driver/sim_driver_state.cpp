/*
 * Keeps the driver's shared bookkeeping. Instance ids are a fixed table of owner tags: an id is
 * handed out lowest first and freed only by the owner kind that holds it. A controller's storage
 * gets a default zeroing built from its own write. The driver state finds controllers by their
 * instance and passes queue re-creation on to optional callbacks, doing nothing when none is set.
 */
#include "vornaserver/sim/driver/sim_driver_state.h"

#include <algorithm>
#include <vector>

#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {

// Scans from 0 and returns the first free slot. With ids 0 and 1 taken, 2 is returned.
std::optional<std::uint32_t> InstanceIds::allocate(Owner owner) {
  for (std::uint32_t id = 0; id < kCount; ++id) {
    if (owners_[id] == Owner::kFree) {
      owners_[id] = owner;
      return id;
    }
  }
  return std::nullopt;
}

// Refuses a free tag and any other owner's id, so releasing a fake drive cannot free a
// controller's or block device's instance.
bool InstanceIds::release(std::uint32_t id, Owner owner) {
  if (id >= kCount || owner == Owner::kFree || owners_[id] != owner) return false;
  owners_[id] = Owner::kFree;
  return true;
}

size_t InstanceIds::in_use() const {
  return static_cast<size_t>(
      std::count_if(owners_.begin(), owners_.end(), [](Owner o) { return o != Owner::kFree; }));
}

// The buffer is capped at 1 MiB, so 3 MiB takes three writes. A zero length writes nothing. The
// first failing write's error is returned, and earlier chunks stay zeroed.
DWord ControllerStorage::zero(std::uint64_t offset, std::uint64_t length) {
  std::vector<Byte> zeros(std::min<std::uint64_t>(length, 1 << 20));
  while (length > 0) {
    const auto chunk = std::min<std::uint64_t>(length, zeros.size());
    if (const DWord error = write(offset, std::span<const Byte>(zeros.data(), chunk))) return error;
    offset += chunk;
    length -= chunk;
  }
  return os::err::kSuccess;
}

// Controllers without an instance hold an empty optional, which never compares equal.
SimController* DriverState::controller_by_instance(std::uint32_t instance) {
  for (auto& [nqn, c] : controllers) {
    if (c.instance == instance) return &c;
  }
  return nullptr;
}

// Finds the controller's NQN key by address, so it must be an element of controllers.
void DriverState::create_io_queues(const SimController& controller) {
  if (!io_queues_created) return;
  for (const auto& [nqn, c] : controllers) {
    if (&c == &controller) io_queues_created(nqn, c);
  }
}

// Does nothing while no callback is set.
void DriverState::create_member_queues(std::uint32_t instance) {
  if (member_queues_created) member_queues_created(*this, instance);
}

}  // namespace vorna::sim
