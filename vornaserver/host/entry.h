#pragma once

#include "vornaserver/host/run_body.h"
#include "vornaserver/host/run_gate.h"

namespace vorna {

// The process entry: sets up the process cleaner, the singleton mutex and the
// logger, then acts on the command line. Returns the process exit code.
// Runs `body` as the server in the console ("debug") or as the service, once
// `gate` (when given) admits it; a refusal is logged, written to standard
// error and returned.
int wmain(int argc, char16_t* argv[], RunBody& body, RunGate* gate = nullptr);

}  // namespace vorna
