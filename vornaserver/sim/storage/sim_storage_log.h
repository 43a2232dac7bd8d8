// The operations on volumes and disk attributes, in the order the simulated
// machine saw them, so tests can check exact sequences: "lock <volume>",
// "lock refused <volume>", "dismount <volume>", "unlock <volume>",
// "unlock on close <volume>" (a lock released by closing its handle),
// "set readonly <disk>", "clear offline <disk>", "logical drives"; a volume
// by its name ("\\?\Volume{...}"), a disk by its id in the description.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vorna::sim {

class StorageLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace vorna::sim
