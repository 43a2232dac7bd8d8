/*
 * Opens the management library with dlopen on construction, looks up four entry points, and
 * forwards each call through its pointer; a missing library or function yields a library result
 * number instead of a call through null.
 */
#include "vornaserver/gpu/rt/nvml_library.h"

#include <dlfcn.h>

#include "vornaserver/gpu/rt/result_texts.h"

namespace vorna::gpu_rt {
namespace {

constexpr const char* kLibraryName = "libnvidia-ml.so.1";

template <class Fn>
Fn lookup(void* handle, const char* name) {
  // A null handle gives a null pointer, so a failed dlopen leaves every entry point null.
  return handle == nullptr ? nullptr : reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

NvmlLibrary::NvmlLibrary() : handle_(::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL)) {
  init_ = lookup<InitFn>(handle_, "nvmlInit_v2");
  handle_by_uuid_ = lookup<HandleByUuidFn>(handle_, "nvmlDeviceGetHandleByUUID");
  clock_info_ = lookup<ClockInfoFn>(handle_, "nvmlDeviceGetClockInfo");
  error_string_ = lookup<ErrorStringFn>(handle_, "nvmlErrorString");
}

NvmlLibrary::~NvmlLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

NvmlReturn NvmlLibrary::init() {
  // Only init reports a missing library as kLibraryNotFound; the other calls answer
  // kUninitialized.
  if (!loaded()) return nvml::kLibraryNotFound;
  return init_ != nullptr ? init_() : nvml::kFunctionNotFound;
}

NvmlReturn NvmlLibrary::device_get_handle_by_uuid(const std::string& uuid, NvmlDevice* device) {
  if (!loaded()) return nvml::kUninitialized;
  if (handle_by_uuid_ == nullptr) return nvml::kFunctionNotFound;
  void* found = nullptr;
  const NvmlReturn result = handle_by_uuid_(uuid.c_str(), &found);
  // The handle is written only on success, so after a failure *device keeps what the caller had.
  if (result == nvml::kSuccess) *device = reinterpret_cast<NvmlDevice>(found);
  return result;
}

NvmlReturn NvmlLibrary::device_get_clock_info(NvmlDevice device, ClockType type,
                                              unsigned* clock_mhz) {
  if (!loaded()) return nvml::kUninitialized;
  if (clock_info_ == nullptr) return nvml::kFunctionNotFound;
  return clock_info_(reinterpret_cast<void*>(device), static_cast<int>(type), clock_mhz);
}

const char* NvmlLibrary::error_string(NvmlReturn result) {
  // Without the library's own text function the local table answers, so every result still gets a
  // text.
  if (error_string_ != nullptr) return error_string_(result);
  return nvml_result_text(result);
}

}  // namespace vorna::gpu_rt
