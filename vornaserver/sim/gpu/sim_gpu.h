// The simulated GPU: the default machine's GPU behind the GPU seam. It keeps
// the state a GPU and its driver keep (current device, primary context,
// registered host memory, allocations, device globals, streams, kernel
// attributes) and checks every call as strictly as the real runtime would,
// failing with the same result numbers; on a GPU the device code was not
// built for, its kernels and globals are not there. Kernels run on host
// threads (sim_kernels.h). Tests set its properties and make any call fail.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/sim/gpu/sim_device_memory.h"
#include "vornaserver/sim/gpu/sim_gpu_calls.h"
#include "vornaserver/sim/gpu/sim_gpu_config.h"
#include "vornaserver/sim/gpu/sim_kernels.h"
#include "vornaserver/sim/gpu/sim_stream.h"

namespace vorna::sim {

// One kernel launch as the simulated GPU accepted it.
struct SimLaunch {
  gpu_rt::KernelArgs args;
  gpu_rt::Dim3 grid;
  gpu_rt::Dim3 block;
  std::size_t dynamic_shared_memory;
  gpu_rt::Stream stream;
};

class SimGpu final : public gpu_rt::GpuApi, private SimKernelDevice {
 public:
  explicit SimGpu(SimGpuConfig config = {});
  // Ends running kernels and finishes every stream.
  ~SimGpu() override;
  SimGpu(const SimGpu&) = delete;
  SimGpu& operator=(const SimGpu&) = delete;

  // ---- Test controls.
  SimGpuConfig config() const;
  void set_config(const SimGpuConfig& config);
  // The faults armed on this GPU's calls (names: gpu_fault_names()).
  GpuFaults& faults() { return faults_; }
  int calls(GpuCall call) const { return faults_.count(call); }
  std::vector<HostRegistration> registrations() const { return memory_.registrations(); }
  std::size_t reserved_symbol_bytes() const { return memory_.reserved_symbol_bytes(); }
  // Host view of device memory (tests read the device globals through it).
  std::uint8_t* host_view(gpu_rt::DevicePtr device, std::size_t size) const {
    return memory_.translate(device, size);
  }
  std::uint8_t* symbol_memory(gpu_rt::DevSymbol s) { return memory_.symbol(s); }
  int primary_context_references() const;
  std::vector<SimLaunch> launches() const;
  // Warps of a grid (kPrimaryGrid, kSecondaryGrid) that stop clearing their
  // watchdog stamps; -1 for block or warp means all of them.
  void stall_warps(int grid, int block = -1, int warp = -1);
  void resume_warps();
  // The running kernels assert with `code` at their next heartbeat.
  void raise_assertion(int code);
  // The GPU code reports a consistency-check event, as a check does: appended
  // to cc_event_list and counted, with cc_event_pending set in the page of
  // the last run. False when the list is full.
  bool raise_cc_event(int kind, std::uint64_t position);

  // ---- GpuApi.
  gpu_rt::Error set_device(int device) override;
  gpu_rt::Error set_device_flags(unsigned flags) override;
  gpu_rt::Error get_device_properties(gpu_rt::DeviceProperties* props, int device) override;
  gpu_rt::Error driver_get_version(int* version) override;
  gpu_rt::Error device_get_limit(std::size_t* value, gpu_rt::Limit limit) override;
  gpu_rt::Error device_set_limit(gpu_rt::Limit limit, std::size_t value) override;
  gpu_rt::Error device_get_attribute(int* value, gpu_rt::DeviceAttr attr, int device) override;
  gpu_rt::Error device_synchronize() override;
  gpu_rt::Error get_last_error() override;
  const char* get_error_string(gpu_rt::Error error) override;

  gpu_rt::Error get_symbol_address(gpu_rt::DevicePtr* address, gpu_rt::DevSymbol symbol) override;
  gpu_rt::Error memcpy_to_symbol(gpu_rt::DevSymbol symbol, const void* src, std::size_t size,
                                 std::size_t offset) override;
  gpu_rt::Error memcpy_from_symbol_async(void* dst, gpu_rt::DevSymbol symbol, std::size_t size,
                                         std::size_t offset, gpu_rt::Stream stream) override;

  gpu_rt::Error host_register(void* host, std::size_t size, unsigned flags) override;
  gpu_rt::Error host_unregister(void* host) override;
  gpu_rt::Error host_get_device_pointer(gpu_rt::DevicePtr* device, void* host,
                                        unsigned flags) override;
  gpu_rt::Error malloc_device(gpu_rt::DevicePtr* device, std::size_t size) override;
  gpu_rt::Error free_device(gpu_rt::DevicePtr device) override;
  gpu_rt::Error memset_device(gpu_rt::DevicePtr device, int value, std::size_t size) override;
  gpu_rt::Error memcpy_host_to_device(gpu_rt::DevicePtr dst, const void* src,
                                      std::size_t size) override;
  gpu_rt::Error memcpy_host_to_device_async(gpu_rt::DevicePtr dst, const void* src,
                                            std::size_t size, gpu_rt::Stream stream) override;
  gpu_rt::Error memcpy_device_to_host_async(void* dst, gpu_rt::DevicePtr src, std::size_t size,
                                            gpu_rt::Stream stream) override;

  gpu_rt::Error stream_create(gpu_rt::Stream* stream) override;
  gpu_rt::Error stream_destroy(gpu_rt::Stream stream) override;
  gpu_rt::Error stream_synchronize(gpu_rt::Stream stream) override;
  gpu_rt::Error stream_query(gpu_rt::Stream stream) override;
  gpu_rt::Error func_set_attribute(gpu_rt::DevKernel kernel, gpu_rt::FuncAttr attr,
                                   int value) override;
  gpu_rt::Error func_get_attributes(gpu_rt::FuncAttributes* attributes,
                                    gpu_rt::DevKernel kernel) override;
  gpu_rt::Error launch_kernel(const gpu_rt::KernelArgs& args, gpu_rt::Dim3 grid, gpu_rt::Dim3 block,
                              std::size_t dynamic_shared_memory, gpu_rt::Stream stream) override;

  gpu_rt::DrvResult cu_device_get(int* device, int ordinal) override;
  gpu_rt::DrvResult cu_device_primary_ctx_retain(int device) override;
  gpu_rt::DrvResult cu_device_primary_ctx_release(int device) override;
  gpu_rt::DrvResult cu_mem_alloc(gpu_rt::DevicePtr* device, std::size_t size) override;
  gpu_rt::DrvResult cu_mem_free(gpu_rt::DevicePtr device) override;
  gpu_rt::DrvResult cu_pointer_get_p2p_tokens(gpu_rt::P2pTokens* tokens,
                                              gpu_rt::DevicePtr device) override;

  gpu_rt::NvmlReturn nvml_init() override;
  gpu_rt::NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid,
                                                    gpu_rt::NvmlDevice* device) override;
  gpu_rt::NvmlReturn nvml_device_get_clock_info(gpu_rt::NvmlDevice device, gpu_rt::ClockType type,
                                                unsigned* clock_mhz) override;
  const char* nvml_error_string(gpu_rt::NvmlReturn result) override;

 private:
  struct KernelState {
    int max_dynamic_shared = 0;
    int carveout = -1;
  };

  // SimKernelDevice.
  std::uint8_t* translate(gpu_rt::DevicePtr device, std::size_t size) override {
    return memory_.translate(device, size);
  }
  std::uint8_t* symbol(gpu_rt::DevSymbol s) override { return memory_.symbol(s); }
  SimEngineGlobals& engine_globals() override { return engine_globals_; }
  bool warp_stalled(int grid, int block, int warp) override;
  std::optional<int> take_assertion() override;
  bool shutting_down() override { return closing_.load(); }

  // Records `result` as the calling thread's last error when it is a failure.
  gpu_rt::Error finish(gpu_rt::Error result);
  // The common entry of every runtime call: injected fault, sticky failure, no device.
  std::optional<gpu_rt::Error> refuse(GpuCall call, bool needs_device = true);
  // refuse(), then for calls that need the device code: no image for this GPU.
  std::optional<gpu_rt::Error> refuse_without_image(GpuCall call);
  std::optional<gpu_rt::DrvResult> refuse_driver(GpuCall call);
  // The stream, or null when the handle names none (the default stream always exists).
  SimStream* stream_of(gpu_rt::Stream stream);
  // Every stream that may still hold work, destroyed ones included. Streams are
  // never freed before the device, so the pointers stay valid.
  std::vector<SimStream*> all_streams();
  // Legacy default-stream order: work on the default stream waits for every stream.
  gpu_rt::Error wait_for_all_streams();
  gpu_rt::Error check_symbol_range(gpu_rt::DevSymbol symbol, std::size_t size,
                                   std::size_t offset) const;

  const std::uint64_t serial_;  // tells this device's last errors from those of earlier ones
  GpuFaults faults_;
  SimDeviceMemory memory_;
  SimEngineGlobals engine_globals_;

  mutable std::mutex mutex_;
  SimGpuConfig config_;
  unsigned device_flags_ = 0;
  int primary_context_refs_ = 0;
  bool nvml_initialised_ = false;
  gpu_rt::Error sticky_ = gpu_rt::err::kSuccess;  // a fault inside a kernel spoils the context
  std::array<KernelState, gpu_rt::kKernelCount> kernels_{};
  std::vector<SimLaunch> launches_;
  std::set<std::tuple<int, int, int>> stalled_;
  std::optional<int> pending_assertion_;

  std::mutex streams_mutex_;
  std::map<gpu_rt::Stream, std::unique_ptr<SimStream>> streams_;
  // Destroyed streams finish their work before they go (with the device).
  std::vector<std::unique_ptr<SimStream>> retired_;
  gpu_rt::Stream next_stream_ = 1;
  std::atomic<bool> closing_{false};
};

}  // namespace vorna::sim
