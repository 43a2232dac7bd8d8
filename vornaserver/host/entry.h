#pragma once

namespace vorna {

// The process entry: sets up the process cleaner, the singleton mutex and the
// logger, then acts on the command line. Returns the process exit code.
int wmain(int argc, char16_t* argv[]);

}  // namespace vorna
