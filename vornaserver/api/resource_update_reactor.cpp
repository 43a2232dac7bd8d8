/*
 * Streams resource change notices to one client. OnResourceChange queues each notice and starts a
 * write when none is running, and OnWriteDone pops the written front and starts the next. OnCancel
 * or a failed write finishes the call. mutex_ guards the queue and the active_ and writing_ flags
 * between notifier pushes and gRPC's callbacks. OnDone unregisters from the notifier and deletes
 * the reactor.
 */
#include "vornaserver/api/resource_update_reactor.h"

#include <utility>

namespace vorna {

ResourceUpdateReactor::ResourceUpdateReactor(grpc::CallbackServerContext* context)
    : context_(context) {}

void ResourceUpdateReactor::SetNotifier(std::shared_ptr<ResourceUpdateNotifier> notifier) {
  std::shared_ptr<ResourceUpdateNotifier> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(notifier_, notifier);
  }
  if (previous) previous->RemoveListener(this);
  if (notifier) notifier->AddListener(this);
}

void ResourceUpdateReactor::OnResourceChange(vornapi::ResourceChangeInfo info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  // writing_ tells Push that the front is being written and must stay untouched.
  queue_.Push(std::move(info), writing_);
  if (!writing_) StartNextWrite();
}

void ResourceUpdateReactor::StartNextWrite() {
  if (queue_.empty()) return;
  writing_ = true;
  // A write started before gRPC has bound the call is held by gRPC and made
  // once it is bound.
  StartWrite(&queue_.front());
}

void ResourceUpdateReactor::Cancel() { context_->TryCancel(); }

void ResourceUpdateReactor::OnWriteDone(bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
  if (ok) {
    queue_.PopFront();
    if (active_) StartNextWrite();
    return;
  }
  // A failed write after the call has already been finished does nothing more; otherwise the call
  // ends as ABORTED.
  if (!active_) return;
  active_ = false;
  Finish(grpc::Status(grpc::StatusCode::ABORTED, kClientCancelled));
}

void ResourceUpdateReactor::OnCancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  active_ = false;
  Finish(grpc::Status::CANCELLED);
}

void ResourceUpdateReactor::OnDone() {
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    active_ = false;
    notifier = std::move(notifier_);
  }
  // Once the removal has returned no push can reach this listener any more.
  if (notifier) notifier->RemoveListener(this);
  notifier.reset();
  delete this;
}

ResourceUpdateAbortReactor::ResourceUpdateAbortReactor(const char* message) {
  Finish(grpc::Status(grpc::StatusCode::ABORTED, message));
}

}  // namespace vorna
