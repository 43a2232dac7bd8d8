#include "vornaserver/gpu/real_gpu.h"

#include "vornaserver/gpu/rt/cuda_gpu_api.h"

namespace vorna {

namespace gpu_rt {
// Defined with the device code.
const DeviceCodeEntries& device_code_entries();
}  // namespace gpu_rt

std::unique_ptr<gpu_rt::GpuApi> make_real_gpu() {
  return gpu_rt::make_cuda_gpu_api(gpu_rt::device_code_entries());
}

}  // namespace vorna
