#pragma once

#include <memory>

#include "vornaserver/gpu/rt/gpu_api.h"

namespace vorna {

// The host's real GPU behind the seam, over this build's device code; null
// when the build has no GPU toolkit (and so no device code).
std::unique_ptr<gpu_rt::GpuApi> make_real_gpu();

}  // namespace vorna
