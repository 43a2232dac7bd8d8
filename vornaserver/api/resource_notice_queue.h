// The notices waiting to be written to one streaming client, oldest first.
// A notice only names kinds of resource that changed, so when a newer notice
// names a kind again the older waiting mention of it carries nothing the
// client will not hear anyway: it is taken out, and an older notice left with
// no kind goes. A client that never reads so holds at most one waiting
// notice per kind, however long it stalls, and still hears of every kind, in
// the order of the latest changes.
#pragma once

#include <cstddef>
#include <list>

#include "vornaserver/api/proto/vornaapi_async.pb.h"

namespace vorna {

class ResourceNoticeQueue {
 public:
  // Appends `notice` behind those waiting. With `front_in_flight` the front is
  // being written and is left exactly as it is. A notice naming no kind
  // carries nothing and is not kept.
  void Push(vornapi::ResourceChangeInfo notice, bool front_in_flight);

  bool empty() const { return notices_.empty(); }
  std::size_t size() const { return notices_.size(); }
  // Stays at its address while later notices come and go, until PopFront:
  // a write in flight points at it.
  const vornapi::ResourceChangeInfo& front() const { return notices_.front(); }
  void PopFront() { notices_.pop_front(); }

 private:
  // A list, not a deque: taking a waiting notice out of the middle must not
  // move the front that a write reads.
  std::list<vornapi::ResourceChangeInfo> notices_;
};

}  // namespace vorna
