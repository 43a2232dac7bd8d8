// A run body for the life-cycle tests: it can hold its start-up (the service
// stays START_PENDING) and refuse stops, and otherwise runs as the process's
// own run body does (RUNNING, wait for the stop, STOPPED).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vornaserver/host/run_body.h"
#include "vornaserver/host/stop_waiting_run_body.h"

namespace vorna::test {

class TestRunBody final : public RunBody {
 public:
  int RunServer(ServiceStatusReporter& status, DeviceEventHandler& device_events) override {
    {
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    }
    return inner_.RunServer(status, device_events);
  }
  bool prepare_shutdown() override {
    ++prepares;
    return !refuse_stop;
  }
  void ShutdownServer() override {
    ++shutdowns;
    inner_.ShutdownServer();
  }

  void hold_start() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_start() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_; });
  }

  std::atomic<bool> refuse_stop{false};
  std::atomic<int> prepares{0};
  std::atomic<int> shutdowns{0};

 private:
  StopWaitingRunBody inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool started_ = false;
};

}  // namespace vorna::test
