// The host's watch over the warps of a GPU run: each warp clears its stamp in
// the IPC page while it is alive; the host re-arms cleared stamps with the
// current time and reports warps whose stamp has stayed put.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/ipc_page.h"

namespace vorna {

// Whether a warp silent for `elapsed` seconds is reported at this second: at
// 3, every 10 up to 60, every 600 below an hour, then every hour.
bool watchdog_reports(std::int64_t elapsed);

// One check of every warp of the run at time `now` (whole seconds): the
// first `primary_block_count` primary blocks of 12 warps, then the 3
// secondary blocks of 32.
void gpu_watchdog(IPCPage* page, std::int32_t now, std::int32_t primary_block_count);

}  // namespace vorna
