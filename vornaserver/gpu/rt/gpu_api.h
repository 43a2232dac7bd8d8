// The GPU seam: exactly the runtime, driver-API and management-library calls
// the GPU code of the server makes, in our own words. Each call keeps the
// meaning of the call it stands for and returns that call's result number
// (gpu_codes.h). Two backends stand behind it: the simulated GPU (the default,
// part of the simulated machine) and the real one, built when the GPU toolkit
// is present.
#pragma once

#include <cstddef>
#include <string>

#include "vornaserver/gpu/rt/device_symbols.h"
#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::gpu_rt {

class GpuApi {
 public:
  virtual ~GpuApi() = default;

  // ---- Runtime: device selection and properties.
  virtual Error set_device(int device) = 0;
  virtual Error set_device_flags(unsigned flags) = 0;
  virtual Error get_device_properties(DeviceProperties* props, int device) = 0;
  virtual Error driver_get_version(int* version) = 0;
  virtual Error device_get_limit(std::size_t* value, Limit limit) = 0;
  virtual Error device_set_limit(Limit limit, std::size_t value) = 0;
  virtual Error device_get_attribute(int* value, DeviceAttr attr, int device) = 0;
  virtual Error device_synchronize() = 0;
  // Returns the calling thread's last error and resets it.
  virtual Error get_last_error() = 0;
  virtual const char* get_error_string(Error error) = 0;

  // ---- Runtime: device globals.
  virtual Error get_symbol_address(DevicePtr* address, DevSymbol symbol) = 0;
  virtual Error memcpy_to_symbol(DevSymbol symbol, const void* src, std::size_t size,
                                 std::size_t offset) = 0;
  virtual Error memcpy_from_symbol_async(void* dst, DevSymbol symbol, std::size_t size,
                                         std::size_t offset, Stream stream) = 0;

  // ---- Runtime: memory.
  virtual Error host_register(void* host, std::size_t size, unsigned flags) = 0;
  virtual Error host_unregister(void* host) = 0;
  virtual Error host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) = 0;
  virtual Error malloc_device(DevicePtr* device, std::size_t size) = 0;
  virtual Error free_device(DevicePtr device) = 0;
  virtual Error memset_device(DevicePtr device, int value, std::size_t size) = 0;
  virtual Error memcpy_host_to_device(DevicePtr dst, const void* src, std::size_t size) = 0;
  virtual Error memcpy_host_to_device_async(DevicePtr dst, const void* src, std::size_t size,
                                            Stream stream) = 0;
  virtual Error memcpy_device_to_host_async(void* dst, DevicePtr src, std::size_t size,
                                            Stream stream) = 0;

  // ---- Runtime: streams and kernels.
  virtual Error stream_create(Stream* stream) = 0;
  virtual Error stream_destroy(Stream stream) = 0;
  virtual Error stream_synchronize(Stream stream) = 0;
  // kSuccess when the stream has finished its work, kNotReady while it has not.
  virtual Error stream_query(Stream stream) = 0;
  virtual Error func_set_attribute(DevKernel kernel, FuncAttr attr, int value) = 0;
  virtual Error func_get_attributes(FuncAttributes* attributes, DevKernel kernel) = 0;
  virtual Error launch_kernel(const KernelArgs& args, Dim3 grid, Dim3 block,
                              std::size_t dynamic_shared_memory, Stream stream) = 0;

  // ---- Driver API.
  virtual DrvResult cu_device_get(int* device, int ordinal) = 0;
  virtual DrvResult cu_device_primary_ctx_retain(int device) = 0;
  virtual DrvResult cu_device_primary_ctx_release(int device) = 0;
  virtual DrvResult cu_mem_alloc(DevicePtr* device, std::size_t size) = 0;
  virtual DrvResult cu_mem_free(DevicePtr device) = 0;
  virtual DrvResult cu_pointer_get_p2p_tokens(P2pTokens* tokens, DevicePtr device) = 0;

  // ---- Management library.
  virtual NvmlReturn nvml_init() = 0;
  virtual NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid,
                                                    NvmlDevice* device) = 0;
  virtual NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type,
                                                unsigned* clock_mhz) = 0;
  virtual const char* nvml_error_string(NvmlReturn result) = 0;
};

// Installs `api` process-wide; returns what was installed before.
GpuApi* install(GpuApi* api);
bool installed();
// The installed GPU; ends the process with a clear message when none is:
// touching the GPU before a machine exists is a programming error.
GpuApi& api();

}  // namespace vorna::gpu_rt
