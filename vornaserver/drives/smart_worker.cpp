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
    : state_(std::make_shared<State>()) {
  state_->pd_id = pd_id;
  state_->read = std::move(read);
  state_->pacer = pacer ? std::move(pacer) : make_steady_pacer();
}

SmartWorker::~SmartWorker() { stop(); }

void SmartWorker::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->running) return;
  state_->paused = true;
  state_->running = true;
  state_->ended = false;
  thread_ = std::thread([state = state_] { run(state); });
}

void SmartWorker::stop() {
  std::unique_lock lock(state_->mutex);
  state_->running = false;
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (!state_->cv.wait_for(lock, kStopWait, [this] { return state_->ended; })) {
    const std::int64_t seconds = state_->read_start
                                     ? smart_monotonic_seconds() - *state_->read_start
                                     : 0;
    state_->abandoned = true;
    lock.unlock();
    spdlog::error("PD{}: SMART read still under way after {}s, leaving it behind", state_->pd_id,
                  seconds);
    thread_.detach();
    return;
  }
  lock.unlock();
  thread_.join();
}

void SmartWorker::pause() {
  std::lock_guard lock(state_->mutex);
  state_->paused = true;
}

void SmartWorker::resume() {
  std::lock_guard lock(state_->mutex);
  state_->paused = false;
}

void SmartWorker::set_path(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->path = std::move(path);
}

std::int64_t SmartWorker::take_copy(Copy& out) {
  std::lock_guard lock(state_->mutex);
  if (state_->read_start) {
    return std::max<std::int64_t>(smart_monotonic_seconds() - *state_->read_start, 1);
  }
  if (state_->copy.valid) out = state_->copy;
  return 0;
}

void SmartWorker::run(const std::shared_ptr<State>& state) {
  const std::int32_t pd_id = state->pd_id;
  spdlog::debug("PD{}: SMART worker thread started", pd_id);
  std::unique_lock lock(state->mutex);
  // An 8-bit count of wakes: a read at every multiple of kReadEvery.
  std::uint8_t round = 0;
  while (state->running) {
    if (!state->paused && round % kReadEvery == 0) {
      state->read_start = smart_monotonic_seconds();
      const std::string path = state->path;
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id);
      os::nvme::SmartLog log{};
      const int rc = state->read(path, &log);
      lock.lock();
      state->read_start.reset();
      // Left behind by a stop that gave up waiting: the process may be past
      // its logging by now, so the thread ends without a word.
      if (state->abandoned) return;
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id, rc);
      if (state->running && rc == 0) state->copy = Copy{log, true, smart_temperature(log)};
    }
    state->pacer->wait(lock, state->cv, [&state] { return !state->running; });
    ++round;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id);
  state->ended = true;
  state->cv.notify_all();
}

}  // namespace vorna
