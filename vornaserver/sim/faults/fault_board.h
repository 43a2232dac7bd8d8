// The board of every injectable fault of the simulated machine, addressed by
// text lines (the form the machine's control socket takes them in):
//
//   <part> <call> <error> [<times>|always] [<after>]
//   clear [<part>]
//
// A part is a fixed name ("registry", "nvme0", "volume:{...}") or a kind with
// a target after a colon ("file:C:\Program Files\x.conf"). A token with
// blanks is written in double quotes, taken as they stand (no escapes):
// "file:C:\Program Files\x.conf". The error is a number, decimal or 0x...,
// in the code space of the part (a Windows error, an HRESULT, a runtime
// result); times is a positive count or "always" (default 1); after is the
// number of calls to let pass first (default 0). A line that cannot be used
// arms nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

// The fixed part names of the simulated machine's board (and the "clear"
// word); a device id, which names a part too, may not take one of them.
inline constexpr std::string_view kMachineFaultParts[] = {
    "clear", "shell", "file", "nvme_queue", "registry", "wmi", "ipmi", "device_tree", "volumes", "kernel_driver", "gpu",
    "service_manager", "console", "device_notify", "message_windows",
    // The first words of the control socket's hot-plug lines (sim_hot_plug.h).
    "unplug", "plug", "driver_event"};

// One fault a line asks for, once read.
struct FaultRequest {
  std::size_t call = 0;  // index into the part's call names
  std::int64_t code = 0;
  int times = 1;
  int after = 0;
};

class FaultBoard {
 public:
  // Arms a read request on the part (`target` is empty for a fixed part).
  using Arm = std::function<void(std::string_view target, const FaultRequest& fault)>;
  using Clear = std::function<void()>;

  struct Part {
    std::vector<std::string> calls;
    // The codes this part's calls answer with.
    std::int64_t min_code = 0;
    std::int64_t max_code = 0;
    Arm arm;
    Clear clear;
    // For a keyed part: what is wrong with a target and request, empty when
    // they can be armed (unset: every one can).
    std::function<std::string(std::string_view target, const FaultRequest& fault)> check;
  };

  // Adds a fixed part ("registry") or, with `keyed`, a kind whose lines name
  // a target ("file" for "file:<path>"). False when the name is taken.
  bool add(std::string name, Part part, bool keyed = false);

  // Adds a part whose calls (a range of FaultName<Call>) are armed on `faults`.
  template <typename Names, typename Call, typename Code, typename Made, typename Match>
  bool add(std::string name, const Names& names, Faults<Call, Code, Made, Match>& faults) {
    std::vector<Call> calls;
    Part part = part_of<Code>(std::span<const FaultName<Call>>(std::begin(names), std::end(names)),
                              &calls);
    part.arm = [&faults, calls](std::string_view, const FaultRequest& f) {
      faults.fail(calls[f.call], code_of<Code>(f.code), f.times, f.after);
    };
    part.clear = [&faults] { faults.clear(); };
    return add(std::move(name), std::move(part));
  }

  // Applies one line; empty when it was applied, else what is wrong with it.
  std::string apply(std::string_view line);

  // The names of the parts and kinds, in order.
  std::vector<std::string> parts() const;

  // The range a code of type `Code` is read from: a 32-bit code may be
  // written as its unsigned bit pattern ("0x80041001" for an HRESULT).
  template <typename Code>
  static std::pair<std::int64_t, std::int64_t> code_range() {
    using Limits = std::numeric_limits<Code>;
    if constexpr (sizeof(Code) >= sizeof(std::int64_t)) {
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    } else if constexpr (std::is_signed_v<Code>) {
      return {Limits::min(), std::numeric_limits<std::make_unsigned_t<Code>>::max()};
    } else {
      return {0, Limits::max()};
    }
  }
  template <typename Code>
  static Code code_of(std::int64_t value) {
    if constexpr (std::is_signed_v<Code> && sizeof(Code) < sizeof(std::int64_t)) {
      return static_cast<Code>(static_cast<std::make_unsigned_t<Code>>(value));
    } else {
      return static_cast<Code>(value);
    }
  }

  // The names of a FaultName table, with the calls they stand for.
  template <typename Code, typename Call>
  static Part part_of(std::span<const FaultName<Call>> names, std::vector<Call>* calls) {
    Part part;
    for (const auto& n : names) {
      part.calls.emplace_back(n.name);
      calls->push_back(n.call);
    }
    std::tie(part.min_code, part.max_code) = code_range<Code>();
    return part;
  }

 private:
  struct Entry {
    Part part;
    bool keyed = false;
  };
  std::string arm(const std::vector<std::string>& words);
  std::string clear(const std::vector<std::string>& words);
  // The part a word names, with its target; null when there is none.
  const Entry* find(std::string_view word, std::string_view* target) const;
  std::vector<std::string> part_names() const;  // callers hold mutex_

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Entry>> parts_;
};

}  // namespace vorna::sim
