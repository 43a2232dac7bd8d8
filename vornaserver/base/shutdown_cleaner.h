// An ordered list of clean-up callbacks: whoever builds something that must be
// undone adds its undo right after; running the cleaner undoes everything in
// reverse order of construction.
#pragma once

#include <functional>
#include <list>
#include <mutex>

namespace vorna {

class ShutdownCleaner {
 public:
  using Callback = std::function<void()>;

  ShutdownCleaner() = default;
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;
  // Runs whatever is still registered.
  ~ShutdownCleaner();

  // Registers `callback` to run before everything registered earlier.
  void Add(Callback callback);
  // Calls every callback, most recent first, then forgets them all. The lock is
  // held throughout: a callback must not call back into this cleaner.
  void Run();
  // Forgets every callback without calling it.
  void Clear();

 private:
  std::mutex mutex_;
  std::list<Callback> callbacks_;
};

// Destroys (and so runs) an owned cleaner; null is fine.
void DeleteShutdownCleaner(ShutdownCleaner* cleaner);

}  // namespace vorna
