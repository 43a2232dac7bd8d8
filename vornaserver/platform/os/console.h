// The console's control events (SetConsoleCtrlHandler).
#pragma once

#include <functional>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

namespace console_event {
inline constexpr DWord kCtrlC = 0;
inline constexpr DWord kCtrlBreak = 1;
inline constexpr DWord kClose = 2;
}  // namespace console_event

// Answers true when it handled the event; runs on a thread the console
// starts for each event.
using ConsoleHandlerFunction = std::function<bool(DWord ctrl_type)>;

class Console {
 public:
  virtual ~Console() = default;
  // Adds the handler (tried before those added earlier); false with the last
  // error set when the console refuses.
  virtual bool set_ctrl_handler(ConsoleHandlerFunction handler) = 0;
};

}  // namespace vorna::os
