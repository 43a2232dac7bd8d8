// What every warp of the two persistent grids keeps while a run lasts, the
// same on the GPU and on the simulated GPU.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/device_printf.h"
#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna {

// One heartbeat: the warp's leader clears the warp's watchdog stamp (the host
// sets every stamp to the time before a run and takes a stamp that stays
// non-zero for a warp that stopped answering), then the warp learns whether
// the run goes on.
VORNA_HD inline bool warp_heartbeat(bool leader, IPCPage* page, std::int32_t* stamp) {
  if (leader) shared_store(stamp, std::int32_t{0});
  return !run_is_over(page);
}

// An internal error of the GPU code: the first one is kept in assert_code
// (a zero code is kept as -1, so that the assertion is never lost) and
// printed into the ring; every warp then stops at its next heartbeat and the
// GPU state stays as it is for the host's dump.
VORNA_HD inline void gpu_die_on(IPCPage* page, const PrintfRing& ring, int code) {
  const std::int32_t mark = code != 0 ? code : -1;
  if (shared_cas(&page->assert_code, 0, mark) == 0) {
    cu_printf(ring, "GPU assertion, code %d\n", code);
  }
  shared_fence();
}

}  // namespace vorna
