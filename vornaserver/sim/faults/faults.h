// The one fault-injection primitive of the simulated machine.
//
// A test (or a line on the control socket) arms a fault on one call of one
// simulated part: the call fails with `code` (a Windows error, an HRESULT or a
// runtime result, whatever the part's calls return) for the next `times`
// calls, or for every call (kAlways), optionally after letting `after` calls
// pass. Faults armed on the same call answer in the order they were armed:
// the oldest one is consumed first, and the next one starts counting only
// when it is used up. Every call is counted, armed or not.
//
// An armed fault may stand for more than one call (a control code with any
// property, a byte range, every host file): such a part names the call as
// made (`Made`) apart from the fault armed on it (`Call`), and `Match` says
// whether an armed fault covers a call made.
//
// A part whose calls are many and never counted by anyone (the commands of a
// drive's queues, each named by its blocks) leaves counting off: its calls
// then cost nothing while no fault is armed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vorna::sim {

// `times` meaning "every call, until cleared".
inline constexpr int kAlways = -1;

// The text name of one injectable call, as a control line addresses it
// ("<part> <call> <code> [times] [after]"). Each part lists its calls in a
// table of these, so the names live beside the calls they arm.
template <typename Call>
struct FaultName {
  const char* name;
  Call call;
};

// The default rule: a fault covers exactly the call it was armed on.
struct SameCall {
  template <typename Armed, typename Made>
  bool operator()(const Armed& armed, const Made& made) const {
    return armed == made;
  }
};

template <typename Call, typename Code = std::int64_t, typename Made = Call,
          typename Match = SameCall, bool kCounted = true>
class Faults {
 public:
  // Arms a fault; `times` is a positive count or kAlways (0 arms nothing).
  void fail(const Call& call, Code code, int times = 1, int after = 0) {
    if (times == 0 || times < kAlways) return;
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{call, code, times, after < 0 ? 0 : after});
    note_armed();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    note_armed();
  }

  void clear(const Call& call) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.call == call; });
    note_armed();
  }

  // Whether any fault is armed (a fault armed before a call is seen by it).
  bool any_armed() const { return armed_count_.load(std::memory_order_acquire) != 0; }

  // Counts the call; the code to fail it with when a fault is due.
  std::optional<Code> take(const Made& call) {
    if constexpr (!kCounted) {
      if (!any_armed()) return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if constexpr (kCounted) ++counts_[call];
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!Match{}(it->call, call)) continue;
      if (it->after > 0) {
        --it->after;
        return std::nullopt;
      }
      const Code code = it->code;
      if (it->times != kAlways && --it->times == 0) {
        entries_.erase(it);
        note_armed();
      }
      return code;
    }
    return std::nullopt;
  }

  // take(), answering `none` when the call runs.
  Code take_or(const Made& call, Code none) { return take(call).value_or(none); }

  bool armed(const Call& call) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.call == call) return true;
    return false;
  }

  // How many times `call` was made since the part was built.
  int count(const Made& call) const
    requires kCounted
  {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    Call call;
    Code code;
    int times;
    int after;
  };
  void note_armed() { armed_count_.store(entries_.size(), std::memory_order_release); }  // under the lock

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<std::size_t> armed_count_{0};  // entries_.size(), read without the lock
  std::map<Made, int> counts_;
};

}  // namespace vorna::sim
