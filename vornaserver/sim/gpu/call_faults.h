// Per-call fault injection and call counting for a simulated component: a
// test arms a fault on one call kind, optionally after letting some calls
// pass, for a number of calls or for good.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vorna::gpu_rt {

template <class Call>
class CallFaults {
 public:
  static constexpr int kForever = -1;

  // The next `times` calls of `call` (after `after` calls that pass) fail with `result`.
  void fail(Call call, int result, int times = 1, int after = 0) {
    std::lock_guard lock(mutex_);
    slot(call) = Fault{result, times, after};
  }
  void clear() {
    std::lock_guard lock(mutex_);
    faults_ = {};
  }
  // Counts the call; the result to fail it with, when a fault is due.
  std::optional<int> take(Call call) {
    std::lock_guard lock(mutex_);
    ++counts_[index(call)];
    auto& fault = slot(call);
    if (!fault || fault->times == 0) return std::nullopt;
    if (fault->after > 0) {
      --fault->after;
      return std::nullopt;
    }
    if (fault->times > 0) --fault->times;
    return fault->result;
  }
  int count(Call call) const {
    std::lock_guard lock(mutex_);
    return counts_[index(call)];
  }

 private:
  struct Fault {
    int result;
    int times;
    int after;
  };
  static constexpr std::size_t kCalls = static_cast<std::size_t>(Call::kCount);
  static std::size_t index(Call call) { return static_cast<std::size_t>(call); }
  std::optional<Fault>& slot(Call call) { return faults_[index(call)]; }

  mutable std::mutex mutex_;
  std::array<std::optional<Fault>, kCalls> faults_{};
  std::array<int, kCalls> counts_{};
};

}  // namespace vorna::gpu_rt
