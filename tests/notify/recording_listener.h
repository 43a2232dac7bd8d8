// A listener that keeps every notice it receives.
#pragma once

#include <mutex>
#include <vector>

#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna::test {

// Records each notice's kinds as a vector of ints, in arrival order. The mutex lets pushes on
// other threads overlap with reads in the test.
class RecordingListener : public ResourceUpdateListener {
 public:
  void OnResourceChange(vornapi::ResourceChangeInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> types(info.types().begin(), info.types().end());
    notices_.push_back(std::move(types));
  }
  void Cancel() override {}

  // Returns a copy taken under the lock, so the caller's view cannot change under it.
  std::vector<std::vector<int>> notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<int>> notices_;
};

}  // namespace vorna::test
