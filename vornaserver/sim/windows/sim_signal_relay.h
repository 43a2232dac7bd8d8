// Turns the Linux process signals into what the host would deliver: SIGTERM
// is the manager's STOP control for a running service (sent as soon as the
// service's state takes one), and outside a service the console's close
// event, after which the process ends as a closed console program does;
// SIGINT is the console's Ctrl+C event (a process without a handler for it
// ends). The signals are taken by a waiting thread, never in a signal handler.
#pragma once

#include <atomic>
#include <thread>

#include "vornaserver/sim/windows/sim_console.h"
#include "vornaserver/sim/windows/sim_service_manager.h"

namespace vorna::sim {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts afterwards. Call before the process starts its first thread.
void block_relayed_signals();

class SimSignalRelay {
 public:
  SimSignalRelay(SimServiceManager& services, SimConsole& console);
  ~SimSignalRelay();
  SimSignalRelay(const SimSignalRelay&) = delete;
  SimSignalRelay& operator=(const SimSignalRelay&) = delete;

 private:
  void run();
  void terminate_requested();
  void interrupt_requested();

  SimServiceManager& services_;
  SimConsole& console_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorna::sim
