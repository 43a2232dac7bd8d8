#include "vornaserver/sim/base/sim_doorbell_server.h"

namespace vorna::sim {

bool SimDoorbellServer::call() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || closed_) return false;
  return serve_();
}

void SimDoorbellServer::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace vorna::sim
