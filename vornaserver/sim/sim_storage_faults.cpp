/*
 * Holds the faults injected into one device in three lists guarded by one mutex, and answers per
 * request whether one applies. Request and I/O faults are scanned in the order they were added:
 * the first match gives its error and loses one of its uses, and it is erased when none are left.
 * A negative `times` never counts down. Reply patches are never used up. The ones that match are
 * copied out under the lock and then run with the lock released, so a patch can call back into
 * this object without deadlocking.
 */
#include "vornaserver/sim/sim_storage_faults.h"

namespace vorna::sim {
namespace {

// A fault with kAnyProperty matches with or without a property. A fault naming a property only
// matches a request that carries that property, so a request without one never matches it.
bool matches(DWord want_code, DWord want_property, DWord code, std::optional<DWord> property) {
  if (want_code != kAnyCode && want_code != code) return false;
  if (want_property == kAnyProperty) return true;
  return property && *property == want_property;
}

// Consumes one use of the fault at `it`; returns its error.
template <typename Vector, typename Iterator>
DWord consume(Vector& faults, Iterator it) {
  const DWord error = it->error;
  // Only positive counts go down: with `times` 2, the first use leaves 1 and the second erases the
  // fault. Erasing invalidates `it`, so callers return right after this call.
  if (it->times > 0 && --it->times == 0) faults.erase(it);
  return error;
}

}  // namespace

void StorageFaults::add(RequestFault fault) {
  // A fault with zero uses could never fire, so it is dropped. Negative counts are kept until
  // clear().
  if (fault.times == 0) return;
  std::lock_guard lock(mutex_);
  requests_.push_back(fault);
}

void StorageFaults::add(IoFault fault) {
  if (fault.times == 0) return;
  std::lock_guard lock(mutex_);
  io_.push_back(fault);
}

void StorageFaults::patch_replies(DWord code, DWord property, ReplyPatch patch) {
  std::lock_guard lock(mutex_);
  patches_.push_back({code, property, std::move(patch)});
}

void StorageFaults::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  io_.clear();
  patches_.clear();
}

std::optional<DWord> StorageFaults::request_error(DWord code, std::optional<DWord> property) {
  std::lock_guard lock(mutex_);
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (matches(it->code, it->property, code, property)) return consume(requests_, it);
  }
  return std::nullopt;
}

std::optional<DWord> StorageFaults::io_error(bool write, std::uint64_t offset,
                                             std::uint64_t length) {
  std::lock_guard lock(mutex_);
  for (auto it = io_.begin(); it != io_.end(); ++it) {
    if (write ? !it->writes : !it->reads) continue;
    // Range ends are clamped to the largest value instead of wrapping. The default IoFault (offset
    // 0, length ~0) gets an end of ~0 and so covers every offset. Then two half-open ranges are
    // tested for overlap.
    const std::uint64_t end = length > ~offset ? ~std::uint64_t{0} : offset + length;
    const std::uint64_t fault_end =
        it->length > ~it->offset ? ~std::uint64_t{0} : it->offset + it->length;
    if (offset < fault_end && it->offset < end) return consume(io_, it);
  }
  return std::nullopt;
}

void StorageFaults::apply_patches(DWord code, std::optional<DWord> property, std::uint8_t* out,
                                  DWord out_size, DWord* returned) {
  // Copying the patches keeps them callable even if the list changes once the lock is released.
  std::vector<ReplyPatch> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : patches_) {
      if (matches(p.code, p.property, code, property)) matching.push_back(p.patch);
    }
  }
  for (const auto& patch : matching) patch(out, out_size, returned);
}

}  // namespace vorna::sim
