/*
 * Keeps, under one shared mutex, which event lines and doorbell servers hear writes to which
 * pages. Each page is keyed by its address in the owner's view once any alias is translated.
 * listen and serve register per page, and unlisten and unserve drop those entries. wrote and
 * rang_here look up a written address and then bump the matching lines or call the page's servers.
 * SimWakeListener and SimServedDoorbells tie a registration to an object's lifetime and undo it in
 * reset.
 */
#include "vornaserver/sim/base/sim_wake_lines.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "vornaserver/sim/base/sim_help_desk.h"

namespace vorna::sim {
namespace {

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
// kPage is a power of two, so masking splits an address: 0x12345 lies on page 0x12000 at offset
// 0x345.
std::uintptr_t page_of(std::uintptr_t a) { return a & ~(SimWakeLines::kPage - 1); }
std::uint32_t offset_in_page(std::uintptr_t a) {
  return static_cast<std::uint32_t>(a & (SimWakeLines::kPage - 1));
}

// A page has one device's doorbells: more servers than this on one page
// leave the ring to the lines.
constexpr std::size_t kMostServersPerPage = 4;

}  // namespace

// A second alias at the same view address replaces the first; the map is ordered by view start so
// own_address_of can find the enclosing view.
void SimWakeLines::add_alias(const void* view, std::size_t bytes, const void* own) {
  std::unique_lock lock(mutex_);
  aliases_[address_of(view)] = Alias{bytes, address_of(own)};
}

void SimWakeLines::remove_alias(const void* view) {
  std::unique_lock lock(mutex_);
  aliases_.erase(address_of(view));
}

std::vector<SimWakeLines::Heard> SimWakeLines::listen(const void* address, std::size_t bytes,
                                                      SimEventCount* line, Reach reach) {
  std::vector<Heard> heard;
  const std::uintptr_t start = address_of(address);
  // An empty range counts as one byte, so it still listens on the page it points into.
  const std::uintptr_t end = start + std::max<std::size_t>(bytes, 1);
  std::unique_lock lock(mutex_);
  // Each page the range touches gets its own share: 16 bytes at 0x1FF8 with kBytes give page
  // 0x1000 bytes [0xFF8, 0x1000) and page 0x2000 bytes [0, 8); with kPages both span [0, kPage).
  for (std::uintptr_t p = page_of(start); p < end; p += kPage) {
    Heard h;
    h.page = page_of(own_address_of(p));
    if (reach == Reach::kBytes) {
      h.first = static_cast<std::uint32_t>(std::max(start, p) - p);
      h.end = static_cast<std::uint32_t>(std::min(end, p + kPage) - p);
    } else {
      h.end = static_cast<std::uint32_t>(kPage);
    }
    listeners_[h.page].push_back(Listener{line, h.first, h.end});
    heard.push_back(h);
  }
  return heard;
}

void SimWakeLines::unlisten(const std::vector<Heard>& heard, SimEventCount* line) {
  std::unique_lock lock(mutex_);
  for (const Heard& h : heard) {
    const auto found = listeners_.find(h.page);
    if (found == listeners_.end()) continue;
    auto& lines = found->second;
    // One registration goes: the same line may listen twice.
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const Listener& l) {
      return l.line == line && l.first == h.first && l.end == h.end;
    });
    if (it != lines.end()) lines.erase(it);
    // Dropping an emptied page keeps listeners_ empty when nobody listens, which is wrote's quick
    // way out.
    if (lines.empty()) listeners_.erase(found);
  }
}

std::uintptr_t SimWakeLines::own_address_of(std::uintptr_t address) const {
  // upper_bound gives the first view starting after the address, so only the one before it can
  // contain it: with a view at 0x7000 of 0x2000 bytes showing own 0x3000, 0x8010 becomes 0x4010;
  // an address in no view is its own.
  auto it = aliases_.upper_bound(address);
  if (it != aliases_.begin()) {
    --it;
    if (address - it->first < it->second.bytes) return it->second.own + (address - it->first);
  }
  return address;
}

bool SimWakeLines::wrote(const void* address) {
  std::shared_lock lock(mutex_);
  if (listeners_.empty()) return false;
  const std::uintptr_t own = own_address_of(address_of(address));
  const auto found = listeners_.find(page_of(own));
  if (found == listeners_.end()) return false;
  const std::uint32_t at = offset_in_page(own);
  bool heard = false;
  // Bumped under the lock: a listener that goes away waits for it.
  for (const Listener& l : found->second) {
    // Only writes inside the listener's half-open range count; a kPages listener's range is the
    // whole page.
    if (at < l.first || at >= l.end) continue;
    l.line->bump();
    heard = true;
  }
  return heard;
}

std::vector<std::uintptr_t> SimWakeLines::serve(const void* address, std::size_t bytes,
                                                std::shared_ptr<SimDoorbellServer> server) {
  std::vector<std::uintptr_t> pages;
  const std::uintptr_t start = address_of(address);
  const std::uintptr_t end = start + std::max<std::size_t>(bytes, 1);
  std::unique_lock lock(mutex_);
  for (std::uintptr_t p = page_of(start); p < end; p += kPage) {
    pages.push_back(page_of(own_address_of(p)));
    servers_[pages.back()].push_back(server);
  }
  // Stored under the lock with release, so rang's acquire load outside the lock sees the map as
  // the last serve or unserve left it.
  servers_empty_.store(servers_.empty(), std::memory_order_release);
  return pages;
}

void SimWakeLines::unserve(const std::vector<std::uintptr_t>& pages, const SimDoorbellServer* server) {
  std::unique_lock lock(mutex_);
  for (const std::uintptr_t p : pages) {
    const auto found = servers_.find(p);
    if (found == servers_.end()) continue;
    auto& list = found->second;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const auto& s) { return s.get() == server; });
    if (it != list.end()) list.erase(it);
    if (list.empty()) servers_.erase(found);
  }
  servers_empty_.store(servers_.empty(), std::memory_order_release);
}

bool SimWakeLines::rang(const void* address) {
  if (!servers_empty_.load(std::memory_order_acquire) &&
      sim_help_desk().offer([](const void* a) { sim_wake_lines().rang_here(a); }, address)) {
    return true;
  }
  return rang_here(address);
}

bool SimWakeLines::rang_here(const void* address) {
  std::array<std::shared_ptr<SimDoorbellServer>, kMostServersPerPage> servers;
  std::size_t count = 0;
  {
    std::shared_lock lock(mutex_);
    if (servers_.empty()) {
      // Unlocked first because wrote takes the same shared lock itself.
      lock.unlock();
      return wrote(address);
    }
    const auto found = servers_.find(page_of(own_address_of(address_of(address))));
    // Copied as shared_ptrs so each server stays alive and is called after the lock is released.
    if (found != servers_.end() && found->second.size() <= servers.size()) {
      for (const auto& s : found->second) servers[count++] = s;
    }
  }
  bool served = count > 0;
  // Every copied server is called, since call() comes before the &&; the ring counts as served
  // only when all of them return true, otherwise the page's lines hear it as well.
  for (std::size_t i = 0; i < count; ++i) served = servers[i]->call() && served;
  if (served) return true;
  return wrote(address);
}

SimWakeLines& sim_wake_lines() {
  // Never destroyed: the machine's parts (a driver's memory, a controller's
  // poller) may outlive any other static and still unlisten or unmap on their
  // way out of the process.
  static SimWakeLines* const lines = new SimWakeLines;
  return *lines;
}

SimWakeListener::SimWakeListener(const void* address, std::size_t bytes, SimEventCount* line,
                                 SimWakeLines::Reach reach)
    : line_(line) {
  // A null line or address registers nothing, leaving heard_ empty so reset does nothing.
  if (line_ != nullptr && address != nullptr) heard_ = sim_wake_lines().listen(address, bytes, line_, reach);
}

SimWakeListener& SimWakeListener::operator=(SimWakeListener&& other) noexcept {
  if (this != &other) {
    // Our own registrations go first; the exchanges leave `other` empty so its destructor
    // unlistens nothing, which the move constructor relies on too.
    reset();
    heard_ = std::exchange(other.heard_, {});
    line_ = std::exchange(other.line_, nullptr);
  }
  return *this;
}

void SimWakeListener::reset() {
  if (line_ != nullptr && !heard_.empty()) sim_wake_lines().unlisten(heard_, line_);
  heard_.clear();
  line_ = nullptr;
}

SimServedDoorbells::SimServedDoorbells(const void* address, std::size_t bytes,
                                       SimDoorbellServer::Serve serve) {
  // A null address leaves server_ null, so the object tests false and reset does nothing.
  if (address == nullptr) return;
  server_ = std::make_shared<SimDoorbellServer>(std::move(serve));
  pages_ = sim_wake_lines().serve(address, bytes, server_);
}

SimServedDoorbells& SimServedDoorbells::operator=(SimServedDoorbells&& other) noexcept {
  if (this != &other) {
    reset();
    pages_ = std::exchange(other.pages_, {});
    server_ = std::exchange(other.server_, nullptr);
  }
  return *this;
}

void SimServedDoorbells::reset() {
  if (server_ == nullptr) return;
  // Unserved first so no later ring finds the server in the map.
  sim_wake_lines().unserve(pages_, server_.get());
  // A ringer may hold the server still: once closed, it calls nothing more.
  server_->close();
  server_.reset();
  pages_.clear();
}

}  // namespace vorna::sim
