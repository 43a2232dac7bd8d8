/*
 * Matches requests and transfers against one device's armed faults and edits its replies. Request
 * and I/O faults live in Faults tables and are matched by the two functors here. Reply patches sit
 * in a list guarded by mutex_, and apply_patches runs every matching patch in the order the
 * patches were added.
 */
#include "vornaserver/sim/storage/sim_storage_faults.h"


namespace vorna::sim {
namespace {

// The end of a range, saturated instead of wrapping.
std::uint64_t range_end(std::uint64_t offset, std::uint64_t length) {
  // ~offset is the room left before wrap-around. For example, offset max-10 with length 20
  // saturates to max.
  return length > ~offset ? ~std::uint64_t{0} : offset + length;
}

}  // namespace

bool StorageRequestMatch::operator()(const StorageRequest& armed,
                                     const StorageRequestMade& made) const {
  if (armed.code != kAnyCode && armed.code != made.code) return false;
  if (armed.property == kAnyProperty) return true;
  // A specific property matches only requests that carry that property, so a request without one
  // never matches it.
  return made.property && *made.property == armed.property;
}

bool IoRangeMatch::operator()(const IoRange& armed, const IoMade& made) const {
  if (made.write ? !armed.writes : !armed.reads) return false;
  // The half-open ranges overlap when each starts before the other ends. For example, [0,512) and
  // [512,1024) do not match.
  return made.offset < range_end(armed.offset, armed.length) &&
         armed.offset < range_end(made.offset, made.length);
}

void StorageFaults::patch_replies(DWord code, DWord property, ReplyPatch patch) {
  std::lock_guard lock(mutex_);
  patches_.push_back({{code, property}, std::move(patch)});
}

void StorageFaults::clear() {
  requests_.clear();
  io_.clear();
  std::lock_guard lock(mutex_);
  patches_.clear();
}

std::optional<DWord> StorageFaults::request_error(DWord code, std::optional<DWord> property) {
  return requests_.take({code, property});
}

std::optional<DWord> StorageFaults::io_error(bool write, std::uint64_t offset,
                                             std::uint64_t length) {
  return io_.take({write, offset, length});
}

void StorageFaults::apply_patches(DWord code, std::optional<DWord> property, std::uint8_t* out,
                                  DWord out_size, DWord* returned) {
  // Patches are copied under the lock and run after it is released. A patch can then call
  // patch_replies without deadlocking on the non-recursive mutex.
  std::vector<ReplyPatch> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : patches_) {
      if (StorageRequestMatch{}(p.request, {code, property})) matching.push_back(p.patch);
    }
  }
  for (const auto& patch : matching) patch(out, out_size, returned);
}

}  // namespace vorna::sim
