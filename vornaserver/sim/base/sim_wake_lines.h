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
//
// A listener hears either the whole pages its range touches or only the bytes
// of its range: several queues' doorbells share a page, and a block serving
// one queue need not wake for a ring on its neighbour's.
//
// A device may also take the writes to its doorbell page on the writer's
// thread (a server, sim_doorbell_server.h): a ring there runs the device's
// pass at once, and the lines of the page hear of it only when the server
// could not take it (they are the device's own thread's).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "vornaserver/sim/base/sim_doorbell_server.h"
#include "vornaserver/sim/base/sim_signals.h"

namespace vorna::sim {

class SimWakeLines {
 public:
  static constexpr std::uintptr_t kPage = 4096;

  // What a listener hears of the range it names.
  enum class Reach {
    kPages,  // every write to a page the range touches
    kBytes,  // only writes inside the range
  };
  // One page's share of a listener's range: the own page and the bytes
  // heard in it, [first, end).
  struct Heard {
    std::uintptr_t page = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;
  };

  // [view, view + bytes) shows the bytes at `own` (both page-aligned).
  void add_alias(const void* view, std::size_t bytes, const void* own);
  void remove_alias(const void* view);

  // `line` is bumped on every write reported in [address, address + bytes)
  // (or its pages, with kPages), seen through any view; answers where it
  // listens.
  std::vector<Heard> listen(const void* address, std::size_t bytes, SimEventCount* line,
                            Reach reach = Reach::kPages);
  void unlisten(const std::vector<Heard>& heard, SimEventCount* line);

  // Something was written at `address` (through any view): bumps the lines
  // that hear it. False when nobody does.
  bool wrote(const void* address);

  // `server` takes the writes to the pages of [address, address + bytes),
  // through any view; answers the own pages.
  std::vector<std::uintptr_t> serve(const void* address, std::size_t bytes,
                                    std::shared_ptr<SimDoorbellServer> server);
  void unserve(const std::vector<std::uintptr_t>& pages, const SimDoorbellServer* server);

  // A doorbell at `address` was written: the servers of its page run on the
  // calling thread (never under the lines' lock: a pass reports writes of
  // its own), or on a helper's (sim_help_desk.h) while one spins; where
  // there is none, or one could not take it, the lines hear of it as from
  // wrote(). True when a server took it or a line heard it.
  bool rang(const void* address);
  // rang() on the calling thread: for a ring that gives the device nothing
  // new to do (room made in a completion queue), not worth a helper's time.
  bool rang_here(const void* address);

 private:
  struct Alias {
    std::uintptr_t bytes;
    std::uintptr_t own;
  };
  struct Listener {
    SimEventCount* line;
    std::uint32_t first;
    std::uint32_t end;
  };
  // The bytes behind `address` in the owner's view; under the lock.
  std::uintptr_t own_address_of(std::uintptr_t address) const;

  mutable std::shared_mutex mutex_;
  std::map<std::uintptr_t, Alias> aliases_;  // by the view's first byte
  std::unordered_map<std::uintptr_t, std::vector<Listener>> listeners_;  // by own page
  std::unordered_map<std::uintptr_t, std::vector<std::shared_ptr<SimDoorbellServer>>> servers_;  // by own page
  std::atomic<bool> servers_empty_{true};  // servers_.empty(), for a look without the lock
};

// The process's lines (machines sharing a process have distinct own views).
SimWakeLines& sim_wake_lines();

// Listens on [address, address + bytes) with `line` for as long as it lives.
class SimWakeListener {
 public:
  SimWakeListener() = default;
  SimWakeListener(const void* address, std::size_t bytes, SimEventCount* line,
                  SimWakeLines::Reach reach = SimWakeLines::Reach::kPages);
  ~SimWakeListener() { reset(); }
  SimWakeListener(SimWakeListener&& other) noexcept { *this = std::move(other); }
  SimWakeListener& operator=(SimWakeListener&& other) noexcept;
  SimWakeListener(const SimWakeListener&) = delete;
  SimWakeListener& operator=(const SimWakeListener&) = delete;
  void reset();

 private:
  std::vector<SimWakeLines::Heard> heard_;
  SimEventCount* line_ = nullptr;
};

// Has `server` take the writes to the pages of [address, address + bytes)
// for as long as it lives; on its way out it waits for a call in progress.
class SimServedDoorbells {
 public:
  SimServedDoorbells() = default;
  SimServedDoorbells(const void* address, std::size_t bytes, SimDoorbellServer::Serve serve);
  ~SimServedDoorbells() { reset(); }
  SimServedDoorbells(SimServedDoorbells&& other) noexcept { *this = std::move(other); }
  SimServedDoorbells& operator=(SimServedDoorbells&& other) noexcept;
  SimServedDoorbells(const SimServedDoorbells&) = delete;
  SimServedDoorbells& operator=(const SimServedDoorbells&) = delete;
  explicit operator bool() const { return server_ != nullptr; }
  void reset();

 private:
  std::vector<std::uintptr_t> pages_;
  std::shared_ptr<SimDoorbellServer> server_;
};

}  // namespace vorna::sim
