// The calls of the simulated GPU that a test or a control line can make
// fail, and the text names a control line addresses them by.
#pragma once

#include <span>

#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

// Every seam call a fault can be armed on (gpu_api.h has their meaning).
enum class GpuCall : int {
  kSetDevice,
  kSetDeviceFlags,
  kGetDeviceProperties,
  kDriverGetVersion,
  kDeviceGetLimit,
  kDeviceSetLimit,
  kDeviceGetAttribute,
  kDeviceSynchronize,
  kGetSymbolAddress,
  kMemcpyToSymbol,
  kMemcpyFromSymbolAsync,
  kHostRegister,
  kHostUnregister,
  kHostGetDevicePointer,
  kMalloc,
  kFree,
  kMemset,
  kMemcpyHostToDevice,
  kMemcpyHostToDeviceAsync,
  kMemcpyDeviceToHostAsync,
  kStreamCreate,
  kStreamDestroy,
  kStreamSynchronize,
  kStreamQuery,
  kFuncSetAttribute,
  kFuncGetAttributes,
  kLaunchKernel,
  kCuDeviceGet,
  kCuPrimaryCtxRetain,
  kCuPrimaryCtxRelease,
  kCuMemAlloc,
  kCuMemFree,
  kCuPointerGetP2pTokens,
  kNvmlInit,
  kNvmlGetHandleByUuid,
  kNvmlGetClockInfo,
  kCount
};

// A fault fails the call with the number that call answers: a runtime error,
// a driver-API result or a management-library result.
using GpuFaults = Faults<GpuCall, int>;

// One name for each call, in the order of the enum ("malloc", "launch", ...).
std::span<const FaultName<GpuCall>> gpu_fault_names();

}  // namespace vorna::sim
