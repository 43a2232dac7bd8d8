// The GPU management library, loaded at run time: it comes with the GPU
// driver, so a machine without one simply has no library and every call
// reports so. Our own declarations of the four entry points in use.
#pragma once

#include <string>

#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::gpu_rt {

class NvmlLibrary {
 public:
  NvmlLibrary();
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  NvmlReturn init();
  NvmlReturn device_get_handle_by_uuid(const std::string& uuid, NvmlDevice* device);
  NvmlReturn device_get_clock_info(NvmlDevice device, ClockType type, unsigned* clock_mhz);
  const char* error_string(NvmlReturn result);

 private:
  using InitFn = int (*)();
  using HandleByUuidFn = int (*)(const char* uuid, void** device);
  using ClockInfoFn = int (*)(void* device, int type, unsigned* clock);
  using ErrorStringFn = const char* (*)(int result);

  void* handle_ = nullptr;
  InitFn init_ = nullptr;
  HandleByUuidFn handle_by_uuid_ = nullptr;
  ClockInfoFn clock_info_ = nullptr;
  ErrorStringFn error_string_ = nullptr;
};

}  // namespace vorna::gpu_rt
