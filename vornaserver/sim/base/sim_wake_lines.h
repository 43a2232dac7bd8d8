// Who hears of a write to the machine's shared memory: a part that waits for
// the bytes of a page to move (a controller for its doorbell page) listens
// there with its own line, and whoever wrote bumps only the lines listening
// on that page, so a doorbell wakes its controller and nobody else.
//
// The same bytes may be seen through several mappings (the driver's own view
// and the views it maps for the server, which the GPU then addresses). A page
// is named by its address in the owner's own view; the owner tells the lines
// of every other view of it (an alias), and a write through any of them
// reaches the listeners of the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {

class SimWakeLines {
 public:
  static constexpr std::uintptr_t kPage = 4096;

  // [view, view + bytes) shows the bytes at `own` (both page-aligned).
  void add_alias(const void* view, std::size_t bytes, const void* own);
  void remove_alias(const void* view);

  // `line` is bumped on every write reported for a page of [address,
  // address + bytes), seen through any view; answers the pages it listens on.
  std::vector<std::uintptr_t> listen(const void* address, std::size_t bytes, SimEventCount* line);
  void unlisten(const std::vector<std::uintptr_t>& pages, SimEventCount* line);

  // Something was written at `address` (through any view): bumps the lines
  // listening on its page. False when nobody listens there.
  bool wrote(const void* address);

 private:
  struct Alias {
    std::uintptr_t bytes;
    std::uintptr_t own;
  };
  std::uintptr_t own_page_of(std::uintptr_t address) const;  // under the lock

  mutable std::shared_mutex mutex_;
  std::map<std::uintptr_t, Alias> aliases_;  // by the view's first byte
  std::unordered_map<std::uintptr_t, std::vector<SimEventCount*>> listeners_;  // by own page
};

// The process's lines (machines sharing a process have distinct own views).
SimWakeLines& sim_wake_lines();

// Listens on [address, address + bytes) with `line` for as long as it lives.
class SimWakeListener {
 public:
  SimWakeListener() = default;
  SimWakeListener(const void* address, std::size_t bytes, SimEventCount* line);
  ~SimWakeListener() { reset(); }
  SimWakeListener(SimWakeListener&& other) noexcept { *this = std::move(other); }
  SimWakeListener& operator=(SimWakeListener&& other) noexcept;
  SimWakeListener(const SimWakeListener&) = delete;
  SimWakeListener& operator=(const SimWakeListener&) = delete;
  void reset();

 private:
  std::vector<std::uintptr_t> pages_;
  SimEventCount* line_ = nullptr;
};

}  // namespace vorna::sim
