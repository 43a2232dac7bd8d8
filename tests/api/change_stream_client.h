// A client of ListenResourceChange on gRPC's callback API: it keeps every
// notice it reads and the status the stream ends with, and lets a test wait
// for either without blocking a gRPC thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"

namespace vorna::test {

class ChangeStreamClient : public grpc::ClientReadReactor<vornapi::ResourceChangeInfo> {
 public:
  using Notices = std::vector<std::vector<int>>;

  explicit ChangeStreamClient(vornapi::VornaAsyncAPI::Stub& stub) {
    stub.async()->ListenResourceChange(&context_, &request_, this);
    StartRead(&incoming_);
    StartCall();
  }
  // gRPC still calls into a client whose stream has not ended.
  ~ChangeStreamClient() override {
    Cancel();
    wait_done(std::chrono::seconds(30));
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.emplace_back(incoming_.types().begin(), incoming_.types().end());
    }
    changed_.notify_all();
    StartRead(&incoming_);
  }
  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_ = status;
    }
    changed_.notify_all();
  }

  void Cancel() { context_.TryCancel(); }

  // Every notice read so far once at least `count` have come or `timeout` passed.
  Notices wait_for_notices(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return notices_.size() >= count || status_; });
    return notices_;
  }
  // The status the stream ended with, or nothing when it has not ended.
  std::optional<grpc::Status> wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }

 private:
  grpc::ClientContext context_;
  vornapi::Void request_;
  vornapi::ResourceChangeInfo incoming_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Notices notices_;
  std::optional<grpc::Status> status_;
};

}  // namespace vorna::test
