// The two answers to one ListenResourceChange call: a listener that streams
// change notices to its client, one write at a time, until the call ends; or,
// while the service does not accept listeners, a call finished at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>

#include "vornaserver/api/proto/vornaapi_async.pb.h"
#include "vornaserver/api/resource_notice_queue.h"
#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {

inline constexpr const char* kClientCancelled = "client cancelled";
inline constexpr const char* kServiceClosing = "service is closing";

// Owns itself: it deletes itself once gRPC reports the call done, after it has
// left its notifier. Every call is finished exactly once, by a cancellation or
// a failed write, whichever comes first.
class ResourceUpdateReactor final : public grpc::ServerWriteReactor<vornapi::ResourceChangeInfo>,
                                    public ResourceUpdateListener {
 public:
  explicit ResourceUpdateReactor(grpc::CallbackServerContext* context);

  // Leaves the current notifier, if any, and joins `notifier`. The notifier
  // is called with no lock of this listener held: a push holds the notifier's
  // mutex while it takes ours, never the other way round.
  void SetNotifier(std::shared_ptr<ResourceUpdateNotifier> notifier);

  // Queues the notice and starts writing it unless a write is in flight.
  void OnResourceChange(vornapi::ResourceChangeInfo info) override;
  void Cancel() override;

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  friend class ResourceUpdateReactorTestAccess;
  ~ResourceUpdateReactor() override = default;
  void StartNextWrite();  // with mutex_ held

  grpc::CallbackServerContext* const context_;
  std::mutex mutex_;  // guards everything below
  bool writing_ = false;
  bool active_ = true;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  ResourceNoticeQueue queue_;  // its front is the notice being written while writing_
};

// Finishes its call at once with ABORTED and the given message; the client
// gets no notice.
class ResourceUpdateAbortReactor final
    : public grpc::ServerWriteReactor<vornapi::ResourceChangeInfo> {
 public:
  explicit ResourceUpdateAbortReactor(const char* message);

  void OnDone() override { delete this; }
  void OnCancel() override {}

 private:
  ~ResourceUpdateAbortReactor() override = default;
};

}  // namespace vorna
