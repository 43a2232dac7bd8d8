// Running auxiliary command lines, and the small routines with no home of
// their own.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// Runs `command_line` (the search path resolves the program) and captures its
// standard output. 0 once the command has ended, with the text in `output`;
// -40 when the pipe or the process cannot be created (then `output` is left
// untouched). The output is read while the command runs, so a command that
// prints more than the pipe holds cannot stall. `exit_code`, when given,
// receives the command's exit status.
int os_exec(const std::string& command_line, std::string& output,
            std::uint32_t* exit_code = nullptr);

// Closes the handle in `slot` when it holds one, then marks the slot empty.
void close_handle_slot(os::Handle* slot);

// Stands in for kernel operations the driver does not offer: -130 (EOPNOTSUPP).
int platform_unsupported_op(...);
// Stands in for the GPU BAR1 driver operations: -1.
int platform_unsupported(...);

void sleep_seconds(std::int32_t n);
void sleep_ms(std::int32_t n);

}  // namespace vorna
