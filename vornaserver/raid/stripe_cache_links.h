// Walks along stripe-cache links: a cached virtual drive points at its cache,
// which may itself have a cache. Links are checked so that no chain closes on
// itself, and every walk is bounded as well, so a loop that slipped in (a
// hand-edited configuration) costs a finite walk instead of a hang.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace vorna {

// No chain can hold more distinct virtual drives than there are drive keys
// (four groups of 16-bit drive ids).
inline constexpr std::size_t kMaxStripeCacheChain = std::size_t{4} << 16;

// The chain that starts at `drive` and follows `link` (the member that points
// at a drive's cache), `drive` first. Stops at a null link, at a drive seen
// before, or after kMaxStripeCacheChain drives.
template <typename Drive>
std::vector<const Drive*> stripe_cache_chain(const Drive* drive, Drive* Drive::*link) {
  std::vector<const Drive*> chain;
  std::unordered_set<const Drive*> seen;
  while (drive != nullptr && chain.size() < kMaxStripeCacheChain && seen.insert(drive).second) {
    chain.push_back(drive);
    drive = drive->*link;
  }
  return chain;
}

// Whether making `cache` the cache of `cached` would close a chain on itself:
// `cached` is `cache`, or already lies on the chain that starts at `cache`.
template <typename Drive>
bool stripe_cache_link_forms_loop(const Drive* cached, const Drive* cache, Drive* Drive::*link) {
  for (const Drive* drive : stripe_cache_chain(cache, link)) {
    if (drive == cached) return true;
  }
  return false;
}

// The state a drive presents: its group's state unless the chain of caches
// behind it presents a state other than `optimal`, which then shows through.
// `own_state` gives a drive's group state.
template <typename Drive, typename OwnState>
std::int32_t stripe_cache_presented_state(const Drive& drive, Drive* Drive::*link,
                                          std::int32_t optimal, OwnState own_state) {
  const auto chain = stripe_cache_chain(&drive, link);
  std::int32_t state = own_state(*chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    if (state == optimal) state = own_state(**it);
  }
  return state;
}

}  // namespace vorna
