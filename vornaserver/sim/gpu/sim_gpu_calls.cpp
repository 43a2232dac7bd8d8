#include "vornaserver/sim/gpu/sim_gpu_calls.h"

#include <cstddef>
#include <iterator>

namespace vorna::sim {
namespace {

constexpr FaultName<GpuCall> kNames[] = {
    {"set_device", GpuCall::SetDevice},
    {"set_device_flags", GpuCall::SetDeviceFlags},
    {"get_device_properties", GpuCall::GetDeviceProperties},
    {"driver_get_version", GpuCall::DriverGetVersion},
    {"device_get_limit", GpuCall::DeviceGetLimit},
    {"device_set_limit", GpuCall::DeviceSetLimit},
    {"device_get_attribute", GpuCall::DeviceGetAttribute},
    {"device_synchronize", GpuCall::DeviceSynchronize},
    {"get_symbol_address", GpuCall::GetSymbolAddress},
    {"memcpy_to_symbol", GpuCall::MemcpyToSymbol},
    {"memcpy_from_symbol_async", GpuCall::MemcpyFromSymbolAsync},
    {"host_register", GpuCall::HostRegister},
    {"host_unregister", GpuCall::HostUnregister},
    {"host_get_device_pointer", GpuCall::HostGetDevicePointer},
    {"malloc", GpuCall::Malloc},
    {"free", GpuCall::Free},
    {"memset", GpuCall::Memset},
    {"memcpy_host_to_device", GpuCall::MemcpyHostToDevice},
    {"memcpy_host_to_device_async", GpuCall::MemcpyHostToDeviceAsync},
    {"memcpy_device_to_host_async", GpuCall::MemcpyDeviceToHostAsync},
    {"stream_create", GpuCall::StreamCreate},
    {"stream_destroy", GpuCall::StreamDestroy},
    {"stream_synchronize", GpuCall::StreamSynchronize},
    {"stream_query", GpuCall::StreamQuery},
    {"func_set_attribute", GpuCall::FuncSetAttribute},
    {"func_get_attributes", GpuCall::FuncGetAttributes},
    {"launch", GpuCall::LaunchKernel},
    {"cu_device_get", GpuCall::CuDeviceGet},
    {"cu_primary_ctx_retain", GpuCall::CuPrimaryCtxRetain},
    {"cu_primary_ctx_release", GpuCall::CuPrimaryCtxRelease},
    {"cu_mem_alloc", GpuCall::CuMemAlloc},
    {"cu_mem_free", GpuCall::CuMemFree},
    {"cu_pointer_get_p2p_tokens", GpuCall::CuPointerGetP2pTokens},
    {"nvml_init", GpuCall::NvmlInit},
    {"nvml_get_handle_by_uuid", GpuCall::NvmlGetHandleByUuid},
    {"nvml_get_clock_info", GpuCall::NvmlGetClockInfo},
};

// Each call named exactly once: entry i names call i.
constexpr bool names_every_call_in_order() {
  if (std::size(kNames) != static_cast<std::size_t>(GpuCall::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i].call != static_cast<GpuCall>(i)) return false;
  }
  return true;
}
static_assert(names_every_call_in_order());

}  // namespace

std::span<const FaultName<GpuCall>> gpu_fault_names() { return kNames; }

}  // namespace vorna::sim
