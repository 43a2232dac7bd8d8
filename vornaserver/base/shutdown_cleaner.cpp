/*
 * Add pushes onto the front of the list, so Run, walking front to back, calls the newest callback
 * first. The destructor runs whatever is still registered.
 */
#include "vornaserver/base/shutdown_cleaner.h"

namespace vorna {

ShutdownCleaner::~ShutdownCleaner() { Run(); }

void ShutdownCleaner::Add(Callback callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_front(std::move(callback));
}

void ShutdownCleaner::Run() {
  std::lock_guard lock(mutex_);
  for (auto& callback : callbacks_) callback();
  callbacks_.clear();
}

void ShutdownCleaner::Clear() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}

void DeleteShutdownCleaner(ShutdownCleaner* cleaner) { delete cleaner; }

}  // namespace vorna
