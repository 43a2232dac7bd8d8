// Failures a test queues for the steps of a simulated service. Each fails the
// next `times` calls of its step (zero or fewer: every call); the oldest
// queued failure of a step answers first. The owner guards it with its lock.
#pragma once

#include <vector>

namespace vorna::sim {

template <typename Step, typename Code>
class InjectedFailures {
 public:
  void add(Step step, Code code, int times) { entries_.push_back(Entry{step, code, times}); }
  void clear() { entries_.clear(); }

  // The code the next call of `step` fails with, or `none` when it runs.
  Code take(Step step, Code none) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->step != step) continue;
      const Code code = it->code;
      if (it->times > 0 && --it->times == 0) entries_.erase(it);
      return code;
    }
    return none;
  }

 private:
  struct Entry {
    Step step;
    Code code;
    int times;
  };
  std::vector<Entry> entries_;
};

}  // namespace vorna::sim
