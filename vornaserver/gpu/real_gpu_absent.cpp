/*
 * Builds without a GPU toolkit offer no real GPU, hence null.
 */
#include "vornaserver/gpu/real_gpu.h"

namespace vorna {

std::unique_ptr<gpu_rt::GpuApi> make_real_gpu() { return nullptr; }

}  // namespace vorna
