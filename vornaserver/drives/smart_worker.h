// The SMART worker of a local NVMe drive: a thread of its own that wakes once
// a second and reads the drive's SMART / Health log page every 32nd wake, so
// that the service worker can pick up a fresh copy without ever waiting for
// the device. The read itself runs outside the worker's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vornaserver/platform/os/nvme_pages.h"

namespace vorna {

// How the worker waits between its wakes. The wait holds `lock` (on the
// worker's mutex) and returns after its period, or earlier once `cv` is
// notified; it must return whenever `stopping` has become true.
class SmartPacer {
 public:
  virtual ~SmartPacer() = default;
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    const std::function<bool()>& stopping) = 0;
};

// One second of steady time, or until woken.
std::shared_ptr<SmartPacer> make_steady_pacer();

// A composite temperature in degrees Celsius from a log page (kelvin - 273).
std::int16_t smart_temperature(const os::nvme::SmartLog& log);

class SmartWorker {
 public:
  // Reads the log page of the device at `path`; 0 or a negative error. It may
  // outlive the worker (see stop()), so it must own whatever it uses.
  using ReadLog = std::function<int(const std::string& path, os::nvme::SmartLog*)>;

  // Wakes counted per round; the log is read when the count is a multiple of this.
  static constexpr unsigned kReadEvery = 32;
  // A read under way for longer than this many seconds is reported.
  static constexpr std::int64_t kSlowReadSeconds = 60;
  // How long stop() waits for a read under way to return.
  static constexpr std::chrono::milliseconds kStopWait{5000};

  SmartWorker(std::int32_t pd_id, ReadLog read, std::shared_ptr<SmartPacer> pacer);
  // Stops the thread (see stop()).
  ~SmartWorker();
  SmartWorker(const SmartWorker&) = delete;
  SmartWorker& operator=(const SmartWorker&) = delete;

  // Starts the thread paused; nothing is read before resume(). When no thread
  // can be started that is logged and the worker stays stopped (no readings).
  void start();
  // Stops and joins the thread. A read that does not return within the stop
  // wait (a device that never answers) is left behind, logged: the thread
  // ends on its own once the read returns, touching nothing of this object.
  void stop();
  void pause();
  void resume();
  // The device the log is read from.
  void set_path(std::string path);

  // The latest copy, for a drive's check_smart.
  struct Copy {
    os::nvme::SmartLog log{};
    bool valid = false;
    std::int16_t temperature = 0;
  };
  // When no read is under way: the worker's copy (when it has one) goes to
  // `out` and the result is 0. Otherwise the seconds the read has run so far.
  std::int64_t take_copy(Copy& out);

 private:
  // What the thread works on, shared with it so that a thread left behind in
  // a read outlives the worker safely.
  struct State {
    std::int32_t pd_id;
    ReadLog read;
    std::shared_ptr<SmartPacer> pacer;
    std::mutex worker_mutex;  // guards everything below
    std::condition_variable worker_cv;
    std::optional<std::int64_t> smart_read_start;  // monotonic seconds of the read under way
    bool smart_paused = false;
    bool smart_running = false;
    bool ended = false;      // the thread has left its loop
    bool abandoned = false;  // stop() gave up waiting for the read under way
    std::string path;
    os::nvme::SmartLog worker_smart_log{};
    bool worker_smart_valid = false;
    std::int16_t worker_temperature = 0;
  };
  static void run(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

// Seconds of the clock seam's monotonic time.
std::int64_t monotonic_seconds();

}  // namespace vorna
