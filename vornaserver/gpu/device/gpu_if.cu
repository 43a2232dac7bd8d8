// Two small kernels of the device interface, registered with the runtime but
// never launched by the server: one reads a 32-bit word, one rings a doorbell.
#include <cstdint>

__global__ void read_ptr(std::uint32_t* from, std::uint32_t* to) {
  *to = *static_cast<volatile std::uint32_t*>(from);
}

__global__ void set_dbl(std::uint32_t* doorbell, std::uint32_t value) {
  *static_cast<volatile std::uint32_t*>(doorbell) = value;
  __threadfence_system();
}

namespace vorna::gpu_rt {
const void* gpu_if_kernel_read_ptr() { return reinterpret_cast<const void*>(&read_ptr); }
const void* gpu_if_kernel_set_dbl() { return reinterpret_cast<const void*>(&set_dbl); }
}  // namespace vorna::gpu_rt
