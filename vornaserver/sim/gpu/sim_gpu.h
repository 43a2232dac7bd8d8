// The simulated GPU: the default machine's GPU behind the GPU seam. It keeps
// the state a GPU and its driver keep (current device, primary context,
// registered host memory, allocations, device globals, streams, kernel
// attributes) and checks every call as strictly as the real runtime would,
// failing with the same result numbers. Kernels run on host threads
// (sim_kernels.h). Tests set its properties and make any call fail.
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

#include "vornaserver/sim/gpu/call_faults.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/sim/gpu/sim_device_memory.h"
#include "vornaserver/sim/gpu/sim_gpu_config.h"
#include "vornaserver/sim/gpu/sim_kernels.h"
#include "vornaserver/sim/gpu/sim_stream.h"

namespace vorna::gpu_rt {

// One kernel launch as the simulated GPU accepted it.
struct SimLaunch {
  KernelArgs args;
  Dim3 grid;
  Dim3 block;
  std::size_t dynamic_shared_memory;
  Stream stream;
};

class SimGpu final : public GpuApi, private SimKernelDevice {
 public:
  explicit SimGpu(SimGpuConfig config = {});
  // Ends running kernels and finishes every stream.
  ~SimGpu() override;
  SimGpu(const SimGpu&) = delete;
  SimGpu& operator=(const SimGpu&) = delete;

  // ---- Test controls.
  SimGpuConfig config() const;
  void set_config(const SimGpuConfig& config);
  CallFaults<GpuCall>& faults() { return faults_; }
  int calls(GpuCall call) const { return faults_.count(call); }
  std::vector<HostRegistration> registrations() const { return memory_.registrations(); }
  std::size_t reserved_symbol_bytes() const { return memory_.reserved_symbol_bytes(); }
  // Host view of device memory (tests read the device globals through it).
  std::uint8_t* host_view(DevicePtr device, std::size_t size) const {
    return memory_.translate(device, size);
  }
  std::uint8_t* symbol_memory(DevSymbol s) { return memory_.symbol(s); }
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
  Error set_device(int device) override;
  Error set_device_flags(unsigned flags) override;
  Error get_device_properties(DeviceProperties* props, int device) override;
  Error driver_get_version(int* version) override;
  Error device_get_limit(std::size_t* value, Limit limit) override;
  Error device_set_limit(Limit limit, std::size_t value) override;
  Error device_get_attribute(int* value, DeviceAttr attr, int device) override;
  Error device_synchronize() override;
  Error get_last_error() override;
  const char* get_error_string(Error error) override;

  Error get_symbol_address(DevicePtr* address, DevSymbol symbol) override;
  Error memcpy_to_symbol(DevSymbol symbol, const void* src, std::size_t size,
                         std::size_t offset) override;
  Error memcpy_from_symbol_async(void* dst, DevSymbol symbol, std::size_t size, std::size_t offset,
                                 Stream stream) override;

  Error host_register(void* host, std::size_t size, unsigned flags) override;
  Error host_unregister(void* host) override;
  Error host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) override;
  Error malloc_device(DevicePtr* device, std::size_t size) override;
  Error free_device(DevicePtr device) override;
  Error memset_device(DevicePtr device, int value, std::size_t size) override;
  Error memcpy_host_to_device(DevicePtr dst, const void* src, std::size_t size) override;
  Error memcpy_host_to_device_async(DevicePtr dst, const void* src, std::size_t size,
                                    Stream stream) override;
  Error memcpy_device_to_host_async(void* dst, DevicePtr src, std::size_t size,
                                    Stream stream) override;

  Error stream_create(Stream* stream) override;
  Error stream_destroy(Stream stream) override;
  Error stream_synchronize(Stream stream) override;
  Error stream_query(Stream stream) override;
  Error func_set_attribute(DevKernel kernel, FuncAttr attr, int value) override;
  Error func_get_attributes(FuncAttributes* attributes, DevKernel kernel) override;
  Error launch_kernel(const KernelArgs& args, Dim3 grid, Dim3 block,
                      std::size_t dynamic_shared_memory, Stream stream) override;

  DrvResult cu_device_get(int* device, int ordinal) override;
  DrvResult cu_device_primary_ctx_retain(int device) override;
  DrvResult cu_device_primary_ctx_release(int device) override;
  DrvResult cu_mem_alloc(DevicePtr* device, std::size_t size) override;
  DrvResult cu_mem_free(DevicePtr device) override;
  DrvResult cu_pointer_get_p2p_tokens(P2pTokens* tokens, DevicePtr device) override;

  NvmlReturn nvml_init() override;
  NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice* device) override;
  NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type,
                                        unsigned* clock_mhz) override;
  const char* nvml_error_string(NvmlReturn result) override;

 private:
  struct KernelState {
    int max_dynamic_shared = 0;
    int carveout = -1;
  };

  // SimKernelDevice.
  std::uint8_t* translate(DevicePtr device, std::size_t size) override {
    return memory_.translate(device, size);
  }
  std::uint8_t* symbol(DevSymbol s) override { return memory_.symbol(s); }
  bool warp_stalled(int grid, int block, int warp) override;
  std::optional<int> take_assertion() override;
  bool shutting_down() override { return closing_.load(); }

  // Records `result` as the calling thread's last error when it is a failure.
  Error finish(Error result);
  // The common entry of every runtime call: injected fault, sticky failure, no device.
  std::optional<Error> refuse(GpuCall call, bool needs_device = true);
  std::optional<DrvResult> refuse_driver(GpuCall call);
  // The stream, or null when the handle names none (the default stream always exists).
  SimStream* stream_of(Stream stream);
  // Every stream that may still hold work, destroyed ones included. Streams are
  // never freed before the device, so the pointers stay valid.
  std::vector<SimStream*> all_streams();
  // Legacy default-stream order: work on the default stream waits for every stream.
  Error wait_for_all_streams();
  Error check_symbol_range(DevSymbol symbol, std::size_t size, std::size_t offset) const;

  const std::uint64_t serial_;  // tells this device's last errors from those of earlier ones
  CallFaults<GpuCall> faults_;
  SimDeviceMemory memory_;

  mutable std::mutex mutex_;
  SimGpuConfig config_;
  unsigned device_flags_ = 0;
  int primary_context_refs_ = 0;
  bool nvml_initialised_ = false;
  Error sticky_ = err::kSuccess;  // a fault inside a kernel spoils the context
  std::array<KernelState, kKernelCount> kernels_{};
  std::vector<SimLaunch> launches_;
  std::set<std::tuple<int, int, int>> stalled_;
  std::optional<int> pending_assertion_;

  std::mutex streams_mutex_;
  std::map<Stream, std::unique_ptr<SimStream>> streams_;
  // Destroyed streams finish their work before they go (with the device).
  std::vector<std::unique_ptr<SimStream>> retired_;
  Stream next_stream_ = 1;
  std::atomic<bool> closing_{false};
};

}  // namespace vorna::gpu_rt
