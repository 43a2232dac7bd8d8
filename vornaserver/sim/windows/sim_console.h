// The simulated console's control events. Each event runs the handlers on a
// thread of its own, the most recently added first, until one handles it.
#pragma once

#include <mutex>
#include <vector>

#include "vornaserver/platform/os/console.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

enum class ConsoleCall { kSetCtrlHandler };

inline constexpr FaultName<ConsoleCall> kConsoleFaultNames[] = {
    {"set_ctrl_handler", ConsoleCall::kSetCtrlHandler},
};

class SimConsole final : public os::Console {
 public:
  bool set_ctrl_handler(os::ConsoleHandlerFunction handler) override;

  // Delivers a control event and waits until the handlers have run; false
  // when none handled it (the host would then end the process).
  bool raise(os::DWord ctrl_type);
  size_t handler_count() const;
  Faults<ConsoleCall, os::DWord>& faults() { return faults_; }

 private:
  mutable std::mutex mutex_;
  std::vector<os::ConsoleHandlerFunction> handlers_;
  Faults<ConsoleCall, os::DWord> faults_;
};

}  // namespace vorna::sim
