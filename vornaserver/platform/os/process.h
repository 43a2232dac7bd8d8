#pragma once

#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

struct ProcessInformation {
  Handle process = kInvalidHandle;
  Handle thread = kInvalidHandle;
  DWord process_id = 0;
  DWord thread_id = 0;
};

// Process creation (CreateProcessA with inherited standard handles).
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `command_line` (the search path resolves its program) with its
  // standard output on `std_output`; standard input and error get no handle.
  virtual bool create_process(std::string_view command_line, Handle std_output,
                              ProcessInformation* info) = 0;
  // GetExitCodeProcess; 259 (STILL_ACTIVE) while it runs.
  virtual bool get_exit_code_process(Handle process, DWord* exit_code) = 0;
};

inline constexpr DWord kStillActive = 259;

}  // namespace vorna::os
