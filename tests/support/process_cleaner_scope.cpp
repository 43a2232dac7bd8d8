/*
 * Points the process-wide cleaner and creation mutex at the scope's own, keeping the previous
 * pointers to restore.
 */
#include "tests/support/process_cleaner_scope.h"

#include "vornaserver/base/process_state.h"

namespace vorna::test {

ProcessCleanerScope::ProcessCleanerScope()
    : previous_cleaner_(process_cleaner), previous_mutex_(singleton_creation_mutex) {
  process_cleaner = &cleaner_;
  singleton_creation_mutex = &creation_mutex_;
}

ProcessCleanerScope::~ProcessCleanerScope() {
  // The resets run before the old pointers return.
  cleaner_.Run();
  process_cleaner = previous_cleaner_;
  singleton_creation_mutex = previous_mutex_;
}

}  // namespace vorna::test
