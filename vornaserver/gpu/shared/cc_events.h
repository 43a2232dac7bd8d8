// The consistency-check event list the GPU code fills for the host
// (cc_event_list, counted by cc_event_nr) and the constants it shares with
// the host's consistency-check code.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna {

// Consistency-check policies, as byte 5 of a drive-group record carries them.
inline constexpr std::int32_t _CCP_NONE = 0;
inline constexpr std::int32_t _CCP_STOP_ON_ERROR = 1;
inline constexpr std::int32_t _CCP_AUTO_FIX = 2;
// Event kinds.
inline constexpr std::int32_t CCE_FOUND_INCONSISTENT = 1;
inline constexpr std::int32_t CCE_FORCE_RESYNCED = 2;
inline constexpr std::int32_t CCE_REPAIRED = 3;

inline constexpr std::uint32_t kCcEventCapacity = 8192;
inline constexpr std::uint64_t kCcEventPositionMask = (std::uint64_t{1} << 56) - 1;

// An entry: the kind in bits 63 to 56, the position (a group block, or a
// stripe for parity groups) in bits 55 to 0.
VORNA_HD constexpr std::uint64_t cc_event_entry(std::int32_t kind, std::uint64_t position) {
  return (static_cast<std::uint64_t>(static_cast<std::uint8_t>(kind)) << 56) |
         (position & kCcEventPositionMask);
}

// Appends one entry and tells the host through the page. One writer at a time
// (the check runs in one walker): the entry is in place before the count
// says so, and the count before the flag. False when the list is full: the
// count never passes the capacity, which the host would refuse to read.
VORNA_HD inline bool cc_event_append(std::uint64_t* list, std::uint32_t* count, IPCPage* page,
                                     std::int32_t kind, std::uint64_t position) {
  const std::uint32_t n = shared_load(count);
  if (n >= kCcEventCapacity) return false;
  shared_store(&list[n], cc_event_entry(kind, position));
  shared_fence();
  shared_store(count, n + 1);
  shared_fence();
  if (page != nullptr) shared_store(&page->cc_event_pending, std::uint16_t{1});
  return true;
}

}  // namespace vorna
