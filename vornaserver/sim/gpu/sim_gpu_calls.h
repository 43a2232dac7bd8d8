// The calls of the simulated GPU that a test or a control line can make
// fail, and the text names a control line addresses them by.
#pragma once

#include <span>

#include "vornaserver/sim/faults.h"

namespace vorna::sim {

// Every seam call a fault can be armed on (gpu_api.h has their meaning).
enum class GpuCall : int {
  SetDevice,
  SetDeviceFlags,
  GetDeviceProperties,
  DriverGetVersion,
  DeviceGetLimit,
  DeviceSetLimit,
  DeviceGetAttribute,
  DeviceSynchronize,
  GetSymbolAddress,
  MemcpyToSymbol,
  MemcpyFromSymbolAsync,
  HostRegister,
  HostUnregister,
  HostGetDevicePointer,
  Malloc,
  Free,
  Memset,
  MemcpyHostToDevice,
  MemcpyHostToDeviceAsync,
  MemcpyDeviceToHostAsync,
  StreamCreate,
  StreamDestroy,
  StreamSynchronize,
  StreamQuery,
  FuncSetAttribute,
  FuncGetAttributes,
  LaunchKernel,
  CuDeviceGet,
  CuPrimaryCtxRetain,
  CuPrimaryCtxRelease,
  CuMemAlloc,
  CuMemFree,
  CuPointerGetP2pTokens,
  NvmlInit,
  NvmlGetHandleByUuid,
  NvmlGetClockInfo,
  kCount
};

// A fault fails the call with the number that call answers: a runtime error,
// a driver-API result or a management-library result.
using GpuFaults = Faults<GpuCall, int>;

// One name for each call, in the order of the enum ("malloc", "launch", ...).
std::span<const FaultName<GpuCall>> gpu_fault_names();

}  // namespace vorna::sim
