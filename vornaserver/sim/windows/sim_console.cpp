/*
 * Keeps the registered console handlers and delivers control events to them. set_ctrl_handler
 * appends under the mutex. raise copies the list, then calls the handlers newest first on a new
 * thread and joins it, stopping at the first that returns true.
 */
#include "vornaserver/sim/windows/sim_console.h"

#include <thread>

#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {

bool SimConsole::set_ctrl_handler(os::ConsoleHandlerFunction handler) {
  // A due fault fails the call with its code before the handler is examined, even for a null
  // handler.
  if (auto code = faults_.take(ConsoleCall::kSetCtrlHandler)) {
    os::set_last_error(*code);
    return false;
  }
  if (!handler) {
    os::set_last_error(os::err::kInvalidParameter);
    return false;
  }
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
  return true;
}

bool SimConsole::raise(os::DWord ctrl_type) {
  std::vector<os::ConsoleHandlerFunction> handlers;
  {
    std::lock_guard lock(mutex_);
    // The copy lets handlers run without mutex_, so a handler may register another, which first
    // sees the next event.
    handlers = handlers_;
  }
  bool handled = false;
  std::thread event_thread([&] {
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
      handled = (*it)(ctrl_type);
    }
  });
  event_thread.join();
  return handled;
}

size_t SimConsole::handler_count() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

}  // namespace vorna::sim
