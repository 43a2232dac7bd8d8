/*
 * Turns SIGTERM and SIGINT into service and console events for the simulated host. It does this by
 * waiting for them on a dedicated thread rather than in a signal handler. The constructor blocks
 * both signals before starting that thread, so the thread inherits the blocked mask.
 * `sigtimedwait` can then take the signals without their default action ending the process. The
 * destructor sets `stopping_` and joins, and the 100 ms wait makes the loop notice within about
 * one tick.
 */
#include "vornaserver/sim/windows/sim_signal_relay.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

sigset_t relayed_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// `_Exit` skips destructors and atexit handlers, so buffered output is flushed first. The exit
// status follows the shell convention, for example 128 + 15 = 143 for SIGTERM.
[[noreturn]] void end_process(int signal_number) {
  std::fflush(nullptr);
  std::_Exit(128 + signal_number);
}

}  // namespace

void block_relayed_signals() {
  const sigset_t set = relayed_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SimSignalRelay::SimSignalRelay(SimServiceManager& services, SimConsole& console)
    : services_(services), console_(console) {
  block_relayed_signals();
  thread_ = std::thread([this] { run(); });
}

SimSignalRelay::~SimSignalRelay() {
  stopping_ = true;
  thread_.join();
}

void SimSignalRelay::run() {
  const sigset_t set = relayed_signals();
  // A short wait, so the relay notices when it is to stop.
  const timespec tick{0, 100'000'000};
  while (!stopping_) {
    // On timeout this returns -1, which matches neither branch, and the loop re-checks
    // `stopping_`.
    const int signal_number = sigtimedwait(&set, nullptr, &tick);
    if (signal_number == SIGTERM) terminate_requested();
    if (signal_number == SIGINT) interrupt_requested();
  }
}

// Keeps sending STOP while a dispatcher runs. Success, a refusal of the control code, a last
// status of stopped, or relay shutdown ends the request. Any other answer is retried after
// `kRetryPause`. With no dispatcher running, or once it stops, the console close event is raised
// and the process ends with status 143.
void SimSignalRelay::terminate_requested() {
  while (services_.dispatcher_running()) {
    const DWord refused = services_.send_control(os::service::kControlStop);
    if (refused == os::err::kSuccess) return;
    if (refused == kErrorInvalidServiceControl) {
      std::fprintf(stderr, "The running service does not accept a stop\n");
      return;
    }
    const auto reports = services_.status_log();
    if (!reports.empty() && reports.back().current_state == os::service::kStopped) return;
    // Still starting or already stopping: ask again once the state takes a control.
    std::this_thread::sleep_for(kRetryPause);
    if (stopping_) return;
  }
  console_.raise(os::console_event::kClose);
  end_process(SIGTERM);
}

void SimSignalRelay::interrupt_requested() {
  // A false answer from `raise` ends the process with status 130 (128 + SIGINT).
  if (!console_.raise(os::console_event::kCtrlC)) end_process(SIGINT);
}

}  // namespace vorna::sim
