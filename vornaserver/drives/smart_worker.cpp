/*
 * Runs a background thread per drive that reads the NVMe SMART log at intervals set by a pacer and
 * publishes the latest good copy under a mutex. All shared fields live in a State held by
 * shared_ptr, which the thread also owns, so the State outlives the worker object if stop leaves
 * the thread behind. start leaves the thread paused, and set_path and resume let it read. pause
 * stops further reads, and take_copy hands a finished copy to the drive unless a read is under
 * way.
 */
#include "vornaserver/drives/smart_worker.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

class SteadyPacer final : public SmartPacer {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& stopping) override {
    // Waits at most a second and returns early once stopping is true; the lock is released while
    // waiting.
    cv.wait_for(lock, std::chrono::seconds(1), stopping);
  }
};

}  // namespace

std::shared_ptr<SmartPacer> make_steady_pacer() { return std::make_shared<SteadyPacer>(); }

std::int16_t smart_temperature(const os::nvme::SmartLog& log) {
  // The temperature is two little-endian bytes in kelvin: bytes 0x2C and 0x01 make 300 K, stored
  // as 27 degrees.
  const int kelvin = log.temperature[0] | log.temperature[1] << 8;
  return static_cast<std::int16_t>(kelvin - 273);
}

std::int64_t monotonic_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             os::clock().steady_now().time_since_epoch())
      .count();
}

SmartWorker::SmartWorker(std::int32_t pd_id, ReadLog read, std::shared_ptr<SmartPacer> pacer)
    : state_(std::make_shared<State>()) {
  state_->pd_id = pd_id;
  state_->read = std::move(read);
  // A null pacer is replaced by the one-second pacer.
  state_->pacer = pacer ? std::move(pacer) : make_steady_pacer();
}

SmartWorker::~SmartWorker() { stop(); }

void SmartWorker::start() {
  std::lock_guard lock(state_->worker_mutex);
  // A second start while the thread runs does nothing.
  if (state_->smart_running) return;
  // The thread begins paused, so nothing is read until a path is set and resume is called.
  state_->smart_paused = true;
  state_->smart_running = true;
  state_->ended = false;
  try {
    thread_ = std::thread([state = state_] { run(state); });
  } catch (const std::system_error& e) {
    // The drive works on without SMART readings; a later start tries again.
    spdlog::error("PD{}: SMART worker not started: {}", state_->pd_id, e.what());
    state_->smart_running = false;
    state_->ended = true;
  }
}

void SmartWorker::stop() {
  std::unique_lock lock(state_->worker_mutex);
  state_->smart_running = false;
  state_->worker_cv.notify_all();
  // Without a thread there is nothing to wait for; the running flag is still cleared.
  if (!thread_.joinable()) return;
  if (!state_->worker_cv.wait_for(lock, kStopWait, [this] { return state_->ended; })) {
    const std::int64_t seconds =
        state_->smart_read_start ? monotonic_seconds() - *state_->smart_read_start : 0;
    // Marking the state abandoned before detaching tells the thread to end silently when its read
    // returns.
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
  std::lock_guard lock(state_->worker_mutex);
  state_->smart_paused = true;
}

void SmartWorker::resume() {
  std::lock_guard lock(state_->worker_mutex);
  state_->smart_paused = false;
}

void SmartWorker::set_path(std::string path) {
  std::lock_guard lock(state_->worker_mutex);
  state_->path = std::move(path);
}

std::int64_t SmartWorker::take_copy(Copy& out) {
  std::lock_guard lock(state_->worker_mutex);
  if (state_->smart_read_start) {
    // Returns at least 1, so a read begun within the current second still differs from the 0 that
    // means no read is running.
    return std::max<std::int64_t>(monotonic_seconds() - *state_->smart_read_start, 1);
  }
  // out is left untouched until a read has succeeded.
  if (state_->worker_smart_valid)
    out = Copy{state_->worker_smart_log, state_->worker_smart_valid, state_->worker_temperature};
  return 0;
}

void SmartWorker::run(const std::shared_ptr<State>& state) {
  const std::int32_t pd_id = state->pd_id;
  spdlog::debug("PD{}: SMART worker thread started", pd_id);
  std::unique_lock lock(state->worker_mutex);
  // An 8-bit count of wakes: a read at every multiple of kReadEvery.
  std::uint8_t round = 0;
  while (state->smart_running) {
    if (!state->smart_paused && round % kReadEvery == 0) {
      // take_copy and stop report this start time while the read runs.
      state->smart_read_start = monotonic_seconds();
      const std::string path = state->path;
      // The read runs unlocked, so pause, take_copy and stop are not held up by a slow device; the
      // path is copied first for the same reason.
      lock.unlock();
      spdlog::trace("PD{}: Getting SMART log...", pd_id);
      os::nvme::SmartLog log{};
      const int rc = state->read(path, &log);
      lock.lock();
      state->smart_read_start.reset();
      // Left behind by a stop that gave up waiting: the process may be past
      // its logging by now, so the thread ends without a word.
      if (state->abandoned) return;
      spdlog::trace("PD{}: Got SMART log: err={}", pd_id, rc);
      // A read that finishes after stop began is discarded, and a failed read keeps the previous
      // copy.
      if (state->smart_running && rc == 0) {
        state->worker_smart_log = log;
        state->worker_smart_valid = true;
        state->worker_temperature = smart_temperature(log);
      }
    }
    state->pacer->wait(lock, state->worker_cv, [&state] { return !state->smart_running; });
    ++round;
  }
  spdlog::debug("PD{}: SMART worker thread ended", pd_id);
  // stop waits for ended to become true.
  state->ended = true;
  state->worker_cv.notify_all();
}

}  // namespace vorna
