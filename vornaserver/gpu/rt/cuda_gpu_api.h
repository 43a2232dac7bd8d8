// The real GPU behind the seam: the GPU runtime linked statically, the driver
// API reached through the runtime's entry-point lookup (so the binary never
// links the driver library and still loads where no driver is installed), and
// the management library loaded at run time.
#pragma once

#include <memory>

#include "vornaserver/gpu/rt/device_code_entries.h"
#include "vornaserver/gpu/rt/gpu_api.h"

namespace vorna::gpu_rt {

// The real backend over the given device code. Built only with the GPU
// toolkit (the server reaches it through make_real_gpu, gpu/real_gpu.h).
std::unique_ptr<GpuApi> make_cuda_gpu_api(const DeviceCodeEntries& entries);

}  // namespace vorna::gpu_rt
