#include "vornaserver/sim/base/sim_wake_lines.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vorna::sim {
namespace {

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
std::uintptr_t page_of(std::uintptr_t a) { return a & ~(SimWakeLines::kPage - 1); }

}  // namespace

void SimWakeLines::add_alias(const void* view, std::size_t bytes, const void* own) {
  std::unique_lock lock(mutex_);
  aliases_[address_of(view)] = Alias{bytes, address_of(own)};
}

void SimWakeLines::remove_alias(const void* view) {
  std::unique_lock lock(mutex_);
  aliases_.erase(address_of(view));
}

std::vector<std::uintptr_t> SimWakeLines::listen(const void* address, std::size_t bytes,
                                                 SimEventCount* line) {
  std::vector<std::uintptr_t> pages;
  std::unique_lock lock(mutex_);
  const std::uintptr_t first = page_of(address_of(address));
  for (std::uintptr_t p = first; p < address_of(address) + bytes; p += kPage) {
    pages.push_back(own_page_of(p));
    listeners_[pages.back()].push_back(line);
  }
  return pages;
}

void SimWakeLines::unlisten(const std::vector<std::uintptr_t>& pages, SimEventCount* line) {
  std::unique_lock lock(mutex_);
  for (const std::uintptr_t p : pages) {
    const auto found = listeners_.find(p);
    if (found == listeners_.end()) continue;
    auto& lines = found->second;
    // One registration goes: the same line may listen twice.
    if (const auto it = std::find(lines.begin(), lines.end(), line); it != lines.end()) lines.erase(it);
    if (lines.empty()) listeners_.erase(found);
  }
}

std::uintptr_t SimWakeLines::own_page_of(std::uintptr_t address) const {
  auto it = aliases_.upper_bound(address);
  if (it != aliases_.begin()) {
    --it;
    if (address - it->first < it->second.bytes) return page_of(it->second.own + (address - it->first));
  }
  return page_of(address);
}

bool SimWakeLines::wrote(const void* address) {
  std::shared_lock lock(mutex_);
  if (listeners_.empty()) return false;
  const auto found = listeners_.find(own_page_of(address_of(address)));
  if (found == listeners_.end()) return false;
  // Bumped under the lock: a listener that goes away waits for it.
  for (SimEventCount* line : found->second) line->bump();
  return true;
}

SimWakeLines& sim_wake_lines() {
  // Never destroyed: the machine's parts (a driver's memory, a controller's
  // poller) may outlive any other static and still unlisten or unmap on their
  // way out of the process.
  static SimWakeLines* const lines = new SimWakeLines;
  return *lines;
}

SimWakeListener::SimWakeListener(const void* address, std::size_t bytes, SimEventCount* line)
    : line_(line) {
  if (line_ != nullptr && address != nullptr) pages_ = sim_wake_lines().listen(address, bytes, line_);
}

SimWakeListener& SimWakeListener::operator=(SimWakeListener&& other) noexcept {
  if (this != &other) {
    reset();
    pages_ = std::exchange(other.pages_, {});
    line_ = std::exchange(other.line_, nullptr);
  }
  return *this;
}

void SimWakeListener::reset() {
  if (line_ != nullptr && !pages_.empty()) sim_wake_lines().unlisten(pages_, line_);
  pages_.clear();
  line_ = nullptr;
}

}  // namespace vorna::sim
