// The process cleaner of a test, set up as the process entry sets it up: while
// the scope lives, lazily created singletons register their resets with it
// and are created under its singleton-creation mutex. run() drops them, as
// the cleaner does at exit, so the next GetInstance starts afresh.
#pragma once

#include <mutex>

#include "vornaserver/base/shutdown_cleaner.h"

namespace vorna::test {

class ProcessCleanerScope {
 public:
  ProcessCleanerScope();
  // Runs what is left and puts back the cleaner and mutex installed before.
  ~ProcessCleanerScope();
  ProcessCleanerScope(const ProcessCleanerScope&) = delete;
  ProcessCleanerScope& operator=(const ProcessCleanerScope&) = delete;

  void run() { cleaner_.Run(); }

 private:
  ShutdownCleaner cleaner_;
  std::recursive_mutex creation_mutex_;
  ShutdownCleaner* previous_cleaner_;
  std::recursive_mutex* previous_mutex_;
};

}  // namespace vorna::test
