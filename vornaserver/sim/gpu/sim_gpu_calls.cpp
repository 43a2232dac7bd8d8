/*
 * Pairs each GpuCall with the text name a control line uses to arm a fault on that call, and
 * checks at compile time that the table stays in step with the enum. gpu_fault_names hands the
 * whole table out as a span. Since entry i holds call i, a caller can find a call's name by
 * indexing with the call's number, and can find a call by name by scanning the table.
 */
#include "vornaserver/sim/gpu/sim_gpu_calls.h"

#include <cstddef>
#include <iterator>

namespace vorna::sim {
namespace {

// Rows must follow the order of the GpuCall enum exactly; the check below rejects a missing, extra
// or misplaced row.
constexpr FaultName<GpuCall> kNames[] = {
    {"set_device", GpuCall::kSetDevice},
    {"set_device_flags", GpuCall::kSetDeviceFlags},
    {"get_device_properties", GpuCall::kGetDeviceProperties},
    {"driver_get_version", GpuCall::kDriverGetVersion},
    {"device_get_limit", GpuCall::kDeviceGetLimit},
    {"device_set_limit", GpuCall::kDeviceSetLimit},
    {"device_get_attribute", GpuCall::kDeviceGetAttribute},
    {"device_synchronize", GpuCall::kDeviceSynchronize},
    {"get_symbol_address", GpuCall::kGetSymbolAddress},
    {"memcpy_to_symbol", GpuCall::kMemcpyToSymbol},
    {"memcpy_from_symbol_async", GpuCall::kMemcpyFromSymbolAsync},
    {"host_register", GpuCall::kHostRegister},
    {"host_unregister", GpuCall::kHostUnregister},
    {"host_get_device_pointer", GpuCall::kHostGetDevicePointer},
    {"malloc", GpuCall::kMalloc},
    {"free", GpuCall::kFree},
    {"memset", GpuCall::kMemset},
    {"memcpy_host_to_device", GpuCall::kMemcpyHostToDevice},
    {"memcpy_host_to_device_async", GpuCall::kMemcpyHostToDeviceAsync},
    {"memcpy_device_to_host_async", GpuCall::kMemcpyDeviceToHostAsync},
    {"stream_create", GpuCall::kStreamCreate},
    {"stream_destroy", GpuCall::kStreamDestroy},
    {"stream_synchronize", GpuCall::kStreamSynchronize},
    {"stream_query", GpuCall::kStreamQuery},
    {"func_set_attribute", GpuCall::kFuncSetAttribute},
    {"func_get_attributes", GpuCall::kFuncGetAttributes},
    {"launch", GpuCall::kLaunchKernel},
    {"cu_device_get", GpuCall::kCuDeviceGet},
    {"cu_primary_ctx_retain", GpuCall::kCuPrimaryCtxRetain},
    {"cu_primary_ctx_release", GpuCall::kCuPrimaryCtxRelease},
    {"cu_mem_alloc", GpuCall::kCuMemAlloc},
    {"cu_mem_free", GpuCall::kCuMemFree},
    {"cu_pointer_get_p2p_tokens", GpuCall::kCuPointerGetP2pTokens},
    {"nvml_init", GpuCall::kNvmlInit},
    {"nvml_get_handle_by_uuid", GpuCall::kNvmlGetHandleByUuid},
    {"nvml_get_clock_info", GpuCall::kNvmlGetClockInfo},
};

// Each call named exactly once: entry i names call i.
constexpr bool names_every_call_in_order() {
  // The count check catches a missing or extra row: kCount is 36, so a table of 35 rows fails
  // here.
  if (std::size(kNames) != static_cast<std::size_t>(GpuCall::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The position check catches rows that are swapped, which the count alone misses. For example,
    // swapping "malloc" and "free" still gives 36 rows, but puts kFree at index 14.
    if (kNames[i].call != static_cast<GpuCall>(i)) return false;
  }
  return true;
}
// Evaluated by the compiler, so a table out of step with the enum stops the build.
static_assert(names_every_call_in_order());

}  // namespace

// The span views a namespace-scope constant array, so it stays valid for the whole run of the
// program.
std::span<const FaultName<GpuCall>> gpu_fault_names() { return kNames; }

}  // namespace vorna::sim
