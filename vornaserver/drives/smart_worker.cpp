#include "vornaserver/drives/smart_worker.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

class SteadyPacer final : public SmartPacer {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& stopping) override {
    cv.wait_for(lock, std::chrono::seconds(1), stopping);
  }
};

}  // namespace

std::shared_ptr<SmartPacer> make_steady_pacer() { return std::make_shared<SteadyPacer>(); }

std::int16_t smart_temperature(const os::nvme::SmartLog& log) {
  const int kelvin = log.temperature[0] | log.temperature[1] << 8;
  return static_cast<std::int16_t>(kelvin - 273);
}

std::int64_t smart_monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             os::clock().steady_now().time_since_epoch())
      .count();
}

SmartWorker::SmartWorker(std::int32_t pd_id, ReadLog read, std::shared_ptr<SmartPacer> pacer)
    : pd_id_(pd_id), read_(std::move(read)), pacer_(pacer ? std::move(pacer) : make_steady_pacer()) {}

SmartWorker::~SmartWorker() { stop(); }

void SmartWorker::start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  paused_ = true;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void SmartWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SmartWorker::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void SmartWorker::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

void SmartWorker::set_path(std::string path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::int64_t SmartWorker::take_copy(Copy& out) {
  std::lock_guard lock(mutex_);
  if (read_start_) return std::max<std::int64_t>(smart_monotonic_seconds() - *read_start_, 1);
  if (copy_.valid) out = copy_;
  return 0;
}

void SmartWorker::run() {
  spdlog::debug("PD{}: SMART worker thread started", pd_id_);
  std::unique_lock lock(mutex_);
  // An 8-bit count of wakes: a read at every multiple of kReadEvery.
  std::uint8_t round = 0;
  while (running_) {
    if (!paused_ && round % kReadEvery == 0) {
      read_start_ = smart_monotonic_seconds();
      const std::string path = path_;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id_);
      os::nvme::SmartLog log{};
      const int rc = read_(path, &log);
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id_, rc);
      lock.lock();
      read_start_.reset();
      if (running_ && rc == 0) copy_ = Copy{log, true, smart_temperature(log)};
    }
    pacer_->wait(lock, cv_, [this] { return !running_; });
    ++round;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id_);
}

}  // namespace vorna
