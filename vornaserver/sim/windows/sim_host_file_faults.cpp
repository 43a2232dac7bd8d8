/*
 * Matches an armed host-file fault against a call: the operations must be equal, and an empty
 * armed path covers every file.
 */
#include "vornaserver/sim/windows/sim_host_file_faults.h"

#include "vornaserver/sim/base/sim_text.h"

namespace vorna::sim {

bool HostFileMatch::operator()(const HostFileFault& armed, const HostFileCall& made) const {
  if (armed.op != made.op) return false;
  return armed.path.empty() || folded_windows_path(armed.path) == folded_windows_path(made.path);
}

}  // namespace vorna::sim
