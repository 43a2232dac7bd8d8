/*
 * Push takes the new notice's kinds out of every waiting notice except an in-flight front, drops
 * those left empty, then appends.
 */
#include "vornaserver/api/resource_notice_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vorna {

void ResourceNoticeQueue::Push(vornapi::ResourceChangeInfo notice, bool front_in_flight) {
  if (notice.types_size() == 0) return;
  const auto& named = notice.types();
  auto waiting = notices_.begin();
  // For example, with front {A} in flight and {A, B} waiting, pushing {A} leaves {A}, {B}, {A}.
  if (front_in_flight && waiting != notices_.end()) ++waiting;
  while (waiting != notices_.end()) {
    auto* kinds = waiting->mutable_types();
    const auto kept = std::remove_if(kinds->begin(), kinds->end(), [&](int kind) {
      return std::find(named.begin(), named.end(), kind) != named.end();
    });
    kinds->Truncate(static_cast<int>(std::distance(kinds->begin(), kept)));
    waiting = kinds->empty() ? notices_.erase(waiting) : std::next(waiting);
  }
  notices_.push_back(std::move(notice));
}

}  // namespace vorna
