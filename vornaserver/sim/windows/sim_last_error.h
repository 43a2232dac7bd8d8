// How the simulated machine's Windows-style calls answer: the thread's last
// error set, and true only on success.
#pragma once

#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {

inline bool fail_with(os::DWord error) {
  os::set_last_error(error);
  return false;
}

inline bool succeed() {
  os::set_last_error(os::err::kSuccess);
  return true;
}

}  // namespace vorna::sim
