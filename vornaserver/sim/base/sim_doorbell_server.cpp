#include "vornaserver/sim/base/sim_doorbell_server.h"

namespace vorna::sim {

bool SimDoorbellServer::call() {
  // A call in progress passes again for this ring.
  if (rings_.fetch_add(1, std::memory_order_acq_rel) != 0) return true;
  std::lock_guard lock(mutex_);
  for (int pass = 0;; ++pass) {
    const std::uint32_t taken = rings_.load(std::memory_order_acquire);
    if (closed_ || pass == kMostPasses || !serve_()) {
      // The device's thread, woken by the caller, takes up every ring so far.
      rings_.exchange(0, std::memory_order_acq_rel);
      return false;
    }
    if (rings_.fetch_sub(taken, std::memory_order_acq_rel) == taken) return true;
  }
}

void SimDoorbellServer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace vorna::sim
