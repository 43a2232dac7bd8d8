/*
 * Simulates the GPU runtime, driver and management calls the server makes, answering from a
 * configuration that tests can change and from a SimDeviceMemory address space. Most runtime calls
 * begin with refuse or refuse_without_image. These hand out an injected fault first, then a sticky
 * error left by a failed kernel, then a missing-device error. finish records each failure as the
 * calling thread's last error, tagged with this instance's serial. Work that must follow earlier
 * work is queued on a SimStream; synchronous copies and default-stream launches first drain every
 * stream, including destroyed ones still holding work. Test controls change the configuration,
 * mark warps for warp_stalled to report, and queue assertions and events.
 */
#include "vornaserver/sim/gpu/sim_gpu.h"

#include <cstring>

#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/rt/result_texts.h"
#include "vornaserver/gpu/rt/uuid_text.h"

namespace vorna::sim {

using namespace gpu_rt;

namespace {

// One device only: every ordinal check below accepts just 0.
constexpr int kDeviceCount = 1;
constexpr NvmlDevice kNvmlHandle = 1;
// The largest stack size device_set_limit accepts: 1 MiB.
constexpr std::size_t kMaxStackSize = 1 << 20;
// The flags host_register accepts; any other bit is rejected before memory is touched.
constexpr unsigned kKnownRegisterFlags =
    host_register_flag::kPortable | host_register_flag::kMapped | host_register_flag::kIoMemory;

// The runtime keeps its last error per thread. A device that went away must
// not leave an error behind for the next one, hence the owner's serial.
struct LastError {
  // Serial of the SimGpu that recorded the error; 0 matches no instance, since serials start at 1.
  std::uint64_t owner = 0;
  Error error = err::kSuccess;
};
thread_local LastError last_error;
// Each SimGpu takes the next value, so two instances never share a serial.
std::atomic<std::uint64_t> next_serial{1};

std::size_t index(DevKernel k) { return static_cast<std::size_t>(k); }

}  // namespace

SimGpu::SimGpu(SimGpuConfig config) : serial_(next_serial++), config_(std::move(config)) {
  // Every kernel's dynamic shared memory limit starts at the per-block default; func_set_attribute
  // can raise it up to the opt-in limit.
  for (auto& k : kernels_) k.max_dynamic_shared = config_.shared_memory_per_block;
}

SimGpu::~SimGpu() {
  closing_ = true;
  std::lock_guard lock(streams_mutex_);
  streams_.clear();
  // retired_ holds the streams that stream_destroy detached; they are destroyed only here.
  retired_.clear();
}

// ---- Test controls.

SimGpuConfig SimGpu::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SimGpu::set_config(const SimGpuConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
}

int SimGpu::primary_context_references() const {
  std::lock_guard lock(mutex_);
  return primary_context_refs_;
}

std::vector<SimLaunch> SimGpu::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

void SimGpu::stall_warps(int grid, int block, int warp) {
  std::lock_guard lock(mutex_);
  stalled_.insert({grid, block, warp});
}

void SimGpu::resume_warps() {
  std::lock_guard lock(mutex_);
  stalled_.clear();
}

void SimGpu::raise_assertion(int code) {
  std::lock_guard lock(mutex_);
  pending_assertion_ = code;
}

bool SimGpu::raise_cc_event(int kind, std::uint64_t position) {
  // All three globals are reserved on first use, and if any reservation fails nothing is appended.
  // The IPC global holds a device address, which is translated to reach the page.
  auto* list = reinterpret_cast<std::uint64_t*>(memory_.symbol(DevSymbol::cc_event_list));
  auto* count = reinterpret_cast<std::uint32_t*>(memory_.symbol(DevSymbol::cc_event_nr));
  auto* slot = reinterpret_cast<std::uint64_t*>(memory_.symbol(DevSymbol::ipc));
  if (list == nullptr || count == nullptr || slot == nullptr) return false;
  auto* page = reinterpret_cast<IPCPage*>(memory_.translate(shared_load(slot), sizeof(IPCPage)));
  return cc_event_append(list, count, page, kind, position);
}

bool SimGpu::warp_stalled(int grid, int block, int warp) {
  std::lock_guard lock(mutex_);
  // A -1 in a stalled entry's block or warp matches any value, but the grid must match exactly.
  // Example: stall_warps(0, -1, 3) stalls warp 3 of every block of grid 0.
  for (const auto& [g, b, w] : stalled_) {
    if (g == grid && (b == -1 || b == block) && (w == -1 || w == warp)) return true;
  }
  return false;
}

std::optional<int> SimGpu::take_assertion() {
  std::lock_guard lock(mutex_);
  // The pending code is cleared as it is taken, so each raised assertion is returned at most once.
  auto code = pending_assertion_;
  pending_assertion_.reset();
  return code;
}

// ---- Common checks.

Error SimGpu::finish(Error result) {
  // Only failures are recorded, so a later success leaves the previous error for get_last_error.
  if (result != err::kSuccess) last_error = LastError{serial_, result};
  return result;
}

std::optional<Error> SimGpu::refuse(GpuCall call, bool needs_device) {
  // Order matters: an injected fault wins over a sticky error, which wins over a missing device.
  if (const auto fault = faults_.take(call)) return finish(*fault);
  std::lock_guard lock(mutex_);
  if (sticky_ != err::kSuccess) return finish(sticky_);
  // needs_device is false only for calls that must answer on a machine without a GPU.
  if (needs_device && !config_.present) return finish(err::kNoDevice);
  return std::nullopt;
}

std::optional<Error> SimGpu::refuse_without_image(GpuCall call) {
  if (auto r = refuse(call)) return r;
  std::lock_guard lock(mutex_);
  // Checked after refuse, so faults, sticky errors and a missing device come first; only then is
  // the configured compute capability compared with the device code.
  if (!device_code_runs_on(config_.major, config_.minor)) {
    return finish(err::kNoKernelImageForDevice);
  }
  return std::nullopt;
}

std::optional<DrvResult> SimGpu::refuse_driver(GpuCall call) {
  // Driver calls ignore the sticky error and record no last error.
  if (const auto fault = faults_.take(call)) return *fault;
  std::lock_guard lock(mutex_);
  if (!config_.present) return drv::kNoDevice;
  return std::nullopt;
}

SimStream* SimGpu::stream_of(Stream stream) {
  std::lock_guard lock(streams_mutex_);
  auto it = streams_.find(stream);
  if (it != streams_.end()) return it->second.get();
  // Only the default stream is created on demand; any other unknown handle is an error.
  if (stream != kDefaultStream) return nullptr;
  auto& slot = streams_[kDefaultStream];
  slot = std::make_unique<SimStream>();
  return slot.get();
}

std::vector<SimStream*> SimGpu::all_streams() {
  std::lock_guard lock(streams_mutex_);
  std::vector<SimStream*> all;
  // Retired streams are included, so waiting also covers work queued before a stream was
  // destroyed.
  all.reserve(streams_.size() + retired_.size());
  for (auto& [id, s] : streams_) all.push_back(s.get());
  for (auto& s : retired_) all.push_back(s.get());
  return all;
}

Error SimGpu::wait_for_all_streams() {
  // The pointers are collected under streams_mutex_ and waited on after it is released, so other
  // calls needing that lock are not held up by the wait.
  for (SimStream* s : all_streams()) s->wait_idle();
  std::lock_guard lock(mutex_);
  // The result is the sticky error, the only failure this wait reports.
  return sticky_;
}

Error SimGpu::check_symbol_range(DevSymbol symbol, std::size_t size, std::size_t offset) const {
  const std::size_t total = symbol_info(symbol).size;
  // offset is compared first so that total - offset cannot wrap. Example: for a 64-byte symbol at
  // offset 60, size 8 gives 8 > 4 and is refused, while size 4 is accepted.
  if (offset > total || size > total - offset) return err::kInvalidValue;
  return err::kSuccess;
}

// ---- Device selection and properties.

Error SimGpu::set_device(int device) {
  if (auto r = refuse(GpuCall::kSetDevice)) return *r;
  // Selecting the one device changes nothing.
  if (device < 0 || device >= kDeviceCount) return finish(err::kInvalidDevice);
  return err::kSuccess;
}

Error SimGpu::set_device_flags(unsigned flags) {
  if (auto r = refuse(GpuCall::kSetDeviceFlags)) return *r;
  std::lock_guard lock(mutex_);
  device_flags_ = flags;
  return err::kSuccess;
}

Error SimGpu::get_device_properties(DeviceProperties* props, int device) {
  if (auto r = refuse(GpuCall::kGetDeviceProperties)) return *r;
  if (props == nullptr) return finish(err::kInvalidValue);
  if (device < 0 || device >= kDeviceCount) return finish(err::kInvalidDevice);
  std::lock_guard lock(mutex_);
  *props = DeviceProperties{};
  props->major = config_.major;
  props->minor = config_.minor;
  props->multi_processor_count = config_.multiprocessors;
  props->pci_domain_id = config_.pci_domain;
  props->pci_bus_id = config_.pci_bus;
  props->pci_device_id = config_.pci_device;
  std::memcpy(props->uuid, config_.uuid.data(), sizeof props->uuid);
  return err::kSuccess;
}

Error SimGpu::driver_get_version(int* version) {
  // Answers without a device: a machine without a GPU driver reports 0.
  if (auto r = refuse(GpuCall::kDriverGetVersion, false)) return *r;
  if (version == nullptr) return finish(err::kInvalidValue);
  std::lock_guard lock(mutex_);
  *version = config_.present ? config_.driver_version : 0;
  return err::kSuccess;
}

Error SimGpu::device_get_limit(std::size_t* value, Limit limit) {
  if (auto r = refuse(GpuCall::kDeviceGetLimit)) return *r;
  if (value == nullptr) return finish(err::kInvalidValue);
  // Only the stack size limit exists here; other limits are unsupported rather than invalid.
  if (limit != Limit::kStackSize) return finish(err::kUnsupportedLimit);
  std::lock_guard lock(mutex_);
  *value = config_.stack_size;
  return err::kSuccess;
}

Error SimGpu::device_set_limit(Limit limit, std::size_t value) {
  if (auto r = refuse(GpuCall::kDeviceSetLimit)) return *r;
  if (limit != Limit::kStackSize) return finish(err::kUnsupportedLimit);
  // Values above 1 MiB are refused and leave the current setting unchanged.
  if (value > kMaxStackSize) return finish(err::kInvalidValue);
  std::lock_guard lock(mutex_);
  config_.stack_size = value;
  return err::kSuccess;
}

Error SimGpu::device_get_attribute(int* value, DeviceAttr attr, int device) {
  if (auto r = refuse(GpuCall::kDeviceGetAttribute)) return *r;
  if (value == nullptr) return finish(err::kInvalidValue);
  if (device < 0 || device >= kDeviceCount) return finish(err::kInvalidDevice);
  std::lock_guard lock(mutex_);
  // Only the two shared-memory attributes are known; any other falls through to kInvalidValue.
  switch (attr) {
    case DeviceAttr::kMaxSharedMemoryPerBlock:
      *value = config_.shared_memory_per_block;
      return err::kSuccess;
    case DeviceAttr::kMaxSharedMemoryPerBlockOptin:
      *value = config_.shared_memory_per_block_optin;
      return err::kSuccess;
  }
  return finish(err::kInvalidValue);
}

Error SimGpu::device_synchronize() {
  if (auto r = refuse(GpuCall::kDeviceSynchronize)) return *r;
  Error first = err::kSuccess;
  // Every stream is synchronized even after a failure; the result is the first failure in that
  // order.
  for (SimStream* s : all_streams()) {
    const Error e = s->synchronize();
    if (first == err::kSuccess) first = e;
  }
  return finish(first);
}

Error SimGpu::get_last_error() {
  {
    std::lock_guard lock(mutex_);
    // A sticky error is returned on every call and never cleared, unlike the per-thread last
    // error.
    if (sticky_ != err::kSuccess) return sticky_;
  }
  // An error recorded under another serial reads as success and is left in place; this instance's
  // own error is cleared as it is read.
  if (last_error.owner != serial_) return err::kSuccess;
  const Error e = last_error.error;
  last_error = LastError{};
  return e;
}

const char* SimGpu::get_error_string(Error error) { return runtime_error_text(error); }

// ---- Device globals.

Error SimGpu::get_symbol_address(DevicePtr* address, DevSymbol symbol) {
  if (auto r = refuse_without_image(GpuCall::kGetSymbolAddress)) return *r;
  if (address == nullptr) return finish(err::kInvalidValue);
  // Reserves the global on first request; 0 means the reservation failed.
  const DevicePtr a = memory_.symbol_address(symbol);
  if (a == 0) return finish(err::kMemoryAllocation);
  *address = a;
  return err::kSuccess;
}

Error SimGpu::memcpy_to_symbol(DevSymbol symbol, const void* src, std::size_t size,
                               std::size_t offset) {
  if (auto r = refuse_without_image(GpuCall::kMemcpyToSymbol)) return *r;
  if (src == nullptr || check_symbol_range(symbol, size, offset) != err::kSuccess) {
    return finish(err::kInvalidValue);
  }
  // This synchronous copy waits for all queued work first, and a sticky error aborts it.
  if (const Error e = wait_for_all_streams(); e != err::kSuccess) return finish(e);
  std::uint8_t* memory = memory_.symbol(symbol);
  if (memory == nullptr) return finish(err::kMemoryAllocation);
  std::memcpy(memory + offset, src, size);
  return err::kSuccess;
}

Error SimGpu::memcpy_from_symbol_async(void* dst, DevSymbol symbol, std::size_t size,
                                       std::size_t offset, Stream stream) {
  if (auto r = refuse_without_image(GpuCall::kMemcpyFromSymbolAsync)) return *r;
  if (dst == nullptr || check_symbol_range(symbol, size, offset) != err::kSuccess) {
    return finish(err::kInvalidValue);
  }
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  // The symbol is reserved now, at enqueue, so the queued copy only uses plain pointers and cannot
  // fail.
  std::uint8_t* memory = memory_.symbol(symbol);
  if (memory == nullptr) return finish(err::kMemoryAllocation);
  s->enqueue([=] {
    std::memcpy(dst, memory + offset, size);
    return err::kSuccess;
  });
  return err::kSuccess;
}

// ---- Memory.

Error SimGpu::host_register(void* host, std::size_t size, unsigned flags) {
  if (auto r = refuse(GpuCall::kHostRegister)) return *r;
  // Unknown flag bits are refused here; register_host refuses empty or overlapping ranges.
  if ((flags & ~kKnownRegisterFlags) != 0) return finish(err::kInvalidValue);
  return finish(memory_.register_host(host, size, flags));
}

Error SimGpu::host_unregister(void* host) {
  if (auto r = refuse(GpuCall::kHostUnregister)) return *r;
  return finish(memory_.unregister_host(host));
}

Error SimGpu::host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) {
  if (auto r = refuse(GpuCall::kHostGetDevicePointer)) return *r;
  // Only flags equal to 0 are accepted.
  if (device == nullptr || flags != 0) return finish(err::kInvalidValue);
  return finish(memory_.device_pointer_of(host, device));
}

Error SimGpu::malloc_device(DevicePtr* device, std::size_t size) {
  if (auto r = refuse(GpuCall::kMalloc)) return *r;
  if (device == nullptr) return finish(err::kInvalidValue);
  return finish(memory_.allocate(SimDeviceMemory::Kind::kRuntimeAlloc, size, device));
}

Error SimGpu::free_device(DevicePtr device) {
  if (auto r = refuse(GpuCall::kFree)) return *r;
  // Freeing address 0 succeeds and does nothing; any other address must be the start of a runtime
  // allocation.
  if (device == 0) return err::kSuccess;
  return finish(memory_.release(SimDeviceMemory::Kind::kRuntimeAlloc, device));
}

Error SimGpu::memset_device(DevicePtr device, int value, std::size_t size) {
  if (auto r = refuse(GpuCall::kMemset)) return *r;
  // Translated before waiting, so an address outside any region fails at once; the whole range
  // must lie inside one region.
  std::uint8_t* memory = memory_.translate(device, size);
  if (memory == nullptr) return finish(err::kInvalidValue);
  if (const Error e = wait_for_all_streams(); e != err::kSuccess) return finish(e);
  std::memset(memory, value, size);
  return err::kSuccess;
}

Error SimGpu::memcpy_host_to_device(DevicePtr dst, const void* src, std::size_t size) {
  if (auto r = refuse(GpuCall::kMemcpyHostToDevice)) return *r;
  std::uint8_t* memory = memory_.translate(dst, size);
  if (memory == nullptr || src == nullptr) return finish(err::kInvalidValue);
  if (const Error e = wait_for_all_streams(); e != err::kSuccess) return finish(e);
  std::memcpy(memory, src, size);
  return err::kSuccess;
}

Error SimGpu::memcpy_host_to_device_async(DevicePtr dst, const void* src, std::size_t size,
                                          Stream stream) {
  if (auto r = refuse(GpuCall::kMemcpyHostToDeviceAsync)) return *r;
  // The device range is translated now, and the queued copy keeps the resulting host pointer and
  // src; both must stay valid until the stream runs it.
  std::uint8_t* memory = memory_.translate(dst, size);
  if (memory == nullptr || src == nullptr) return finish(err::kInvalidValue);
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  s->enqueue([=] {
    std::memcpy(memory, src, size);
    return err::kSuccess;
  });
  return err::kSuccess;
}

Error SimGpu::memcpy_device_to_host_async(void* dst, DevicePtr src, std::size_t size,
                                          Stream stream) {
  if (auto r = refuse(GpuCall::kMemcpyDeviceToHostAsync)) return *r;
  // As for the upload: translated at enqueue, and dst must stay valid until the stream runs the
  // copy.
  const std::uint8_t* memory = memory_.translate(src, size);
  if (memory == nullptr || dst == nullptr) return finish(err::kInvalidValue);
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  s->enqueue([=] {
    std::memcpy(dst, memory, size);
    return err::kSuccess;
  });
  return err::kSuccess;
}

// ---- Streams and kernels.

Error SimGpu::stream_create(Stream* stream) {
  if (auto r = refuse(GpuCall::kStreamCreate)) return *r;
  if (stream == nullptr) return finish(err::kInvalidValue);
  std::lock_guard lock(streams_mutex_);
  // Handles come from a counter and are not reused within the instance.
  const Stream id = next_stream_++;
  streams_[id] = std::make_unique<SimStream>();
  *stream = id;
  return err::kSuccess;
}

Error SimGpu::stream_destroy(Stream stream) {
  if (auto r = refuse(GpuCall::kStreamDestroy)) return *r;
  std::lock_guard lock(streams_mutex_);
  auto it = streams_.find(stream);
  // The default stream cannot be destroyed.
  if (stream == kDefaultStream || it == streams_.end()) return finish(err::kInvalidResourceHandle);
  // The call returns at once; the stream's queued work still runs to its end.
  retired_.push_back(std::move(it->second));
  // Once moved to retired_, the stream no longer resolves by handle, but device_synchronize and
  // wait_for_all_streams still cover it.
  streams_.erase(it);
  return err::kSuccess;
}

Error SimGpu::stream_synchronize(Stream stream) {
  if (auto r = refuse(GpuCall::kStreamSynchronize)) return *r;
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  return finish(s->synchronize());
}

Error SimGpu::stream_query(Stream stream) {
  if (auto r = refuse(GpuCall::kStreamQuery)) return *r;
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  // kNotReady is a status rather than a failure, so it is not recorded as the last error.
  return s->idle() ? err::kSuccess : err::kNotReady;
}

Error SimGpu::func_set_attribute(DevKernel kernel, FuncAttr attr, int value) {
  if (auto r = refuse_without_image(GpuCall::kFuncSetAttribute)) return *r;
  std::lock_guard lock(mutex_);
  KernelState& k = kernels_[index(kernel)];
  switch (attr) {
    case FuncAttr::kMaxDynamicSharedMemorySize:
      // The kernels use no static shared memory, so the whole opt-in is available.
      if (value < 0 || value > config_.shared_memory_per_block_optin) return finish(err::kInvalidValue);
      k.max_dynamic_shared = value;
      return err::kSuccess;
    case FuncAttr::kPreferredSharedMemoryCarveout:
      // -1 is accepted as well as 0 through 100.
      if (value < -1 || value > 100) return finish(err::kInvalidValue);
      k.carveout = value;
      return err::kSuccess;
  }
  return finish(err::kInvalidValue);
}

Error SimGpu::func_get_attributes(FuncAttributes* attributes, DevKernel kernel) {
  if (auto r = refuse_without_image(GpuCall::kFuncGetAttributes)) return *r;
  if (attributes == nullptr) return finish(err::kInvalidValue);
  std::lock_guard lock(mutex_);
  const KernelState& k = kernels_[index(kernel)];
  attributes->preferred_shmem_carveout = k.carveout;
  attributes->shared_size_bytes = 0;
  attributes->max_dynamic_shared_size_bytes = k.max_dynamic_shared;
  attributes->max_threads_per_block = max_threads_per_block(kernel);
  return err::kSuccess;
}

Error SimGpu::launch_kernel(const KernelArgs& args, Dim3 grid, Dim3 block,
                            std::size_t dynamic_shared_memory, Stream stream) {
  if (auto r = refuse_without_image(GpuCall::kLaunchKernel)) return *r;
  const DevKernel kernel = args.kernel();
  // Checks run in order. Empty or oversized dimensions against the global limit give
  // kInvalidConfiguration. Then the kernel's own thread limit gives kLaunchOutOfResources, and
  // dynamic shared memory above the kernel's setting gives kInvalidValue.
  if (grid.count() == 0 || block.count() == 0 ||
      block.count() > static_cast<unsigned>(kMaxThreadsPerBlock)) {
    return finish(err::kInvalidConfiguration);
  }
  if (block.count() > static_cast<unsigned>(max_threads_per_block(kernel))) {
    return finish(err::kLaunchOutOfResources);
  }
  {
    std::lock_guard lock(mutex_);
    if (dynamic_shared_memory > static_cast<std::size_t>(kernels_[index(kernel)].max_dynamic_shared)) {
      return finish(err::kInvalidValue);
    }
  }
  SimStream* s = stream_of(stream);
  if (s == nullptr) return finish(err::kInvalidResourceHandle);
  // A launch on the default stream first drains every stream, so it runs after all previously
  // queued work; a sticky error then fails the launch.
  if (stream == kDefaultStream) {
    if (const Error e = wait_for_all_streams(); e != err::kSuccess) return finish(e);
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the kernel runs, so a launch whose kernel later fails still appears in
    // launches().
    launches_.push_back(SimLaunch{args, grid, block, dynamic_shared_memory, stream});
  }
  s->enqueue([this, args, grid, block] {
    const Error e = run_sim_kernel(*this, args, grid, block);
    if (e != err::kSuccess) {
      std::lock_guard lock(mutex_);
      // Only the first kernel failure becomes sticky; from then on refuse returns it for every
      // runtime call, and wait_for_all_streams reports it.
      if (sticky_ == err::kSuccess) sticky_ = e;
    }
    return e;
  });
  return err::kSuccess;
}

// ---- Driver API.

DrvResult SimGpu::cu_device_get(int* device, int ordinal) {
  if (auto r = refuse_driver(GpuCall::kCuDeviceGet)) return *r;
  if (device == nullptr) return drv::kInvalidValue;
  if (ordinal < 0 || ordinal >= kDeviceCount) return drv::kInvalidDevice;
  *device = ordinal;
  return drv::kSuccess;
}

DrvResult SimGpu::cu_device_primary_ctx_retain(int device) {
  if (auto r = refuse_driver(GpuCall::kCuPrimaryCtxRetain)) return *r;
  if (device < 0 || device >= kDeviceCount) return drv::kInvalidDevice;
  std::lock_guard lock(mutex_);
  // A plain count read by tests; release refuses to go below zero, returning kInvalidContext.
  ++primary_context_refs_;
  return drv::kSuccess;
}

DrvResult SimGpu::cu_device_primary_ctx_release(int device) {
  if (auto r = refuse_driver(GpuCall::kCuPrimaryCtxRelease)) return *r;
  if (device < 0 || device >= kDeviceCount) return drv::kInvalidDevice;
  std::lock_guard lock(mutex_);
  if (primary_context_refs_ == 0) return drv::kInvalidContext;
  --primary_context_refs_;
  return drv::kSuccess;
}

DrvResult SimGpu::cu_mem_alloc(DevicePtr* device, std::size_t size) {
  if (auto r = refuse_driver(GpuCall::kCuMemAlloc)) return *r;
  // Unlike malloc_device, a zero size is refused rather than rounded up to one byte; any
  // allocation failure maps to kOutOfMemory.
  if (device == nullptr || size == 0) return drv::kInvalidValue;
  return memory_.allocate(SimDeviceMemory::Kind::kDriverAlloc, size, device) == err::kSuccess
             ? drv::kSuccess
             : drv::kOutOfMemory;
}

DrvResult SimGpu::cu_mem_free(DevicePtr device) {
  if (auto r = refuse_driver(GpuCall::kCuMemFree)) return *r;
  // Only driver allocations can be freed here; anything else gives kInvalidValue.
  return memory_.release(SimDeviceMemory::Kind::kDriverAlloc, device) == err::kSuccess
             ? drv::kSuccess
             : drv::kInvalidValue;
}

DrvResult SimGpu::cu_pointer_get_p2p_tokens(P2pTokens* tokens, DevicePtr device) {
  if (auto r = refuse_driver(GpuCall::kCuPointerGetP2pTokens)) return *r;
  // device must be the start of a driver allocation; config_.p2p_tokens then decides whether
  // tokens are supported.
  if (tokens == nullptr || !memory_.is_allocation(SimDeviceMemory::Kind::kDriverAlloc, device)) {
    return drv::kInvalidValue;
  }
  std::lock_guard lock(mutex_);
  if (!config_.p2p_tokens) return drv::kNotSupported;
  // The token is the address XORed with a fixed mask, so different allocations get different
  // tokens, while the VA space token is the same for all.
  tokens->p2p_token = device ^ 0x5a5a'5a5a'5a5a'5a5aull;
  tokens->va_space_token = 1;
  return drv::kSuccess;
}

// ---- Management library.

NvmlReturn SimGpu::nvml_init() {
  // Management calls skip refuse: only injected faults apply, never the sticky error or the last
  // error.
  if (const auto fault = faults_.take(GpuCall::kNvmlInit)) return *fault;
  std::lock_guard lock(mutex_);
  nvml_initialised_ = true;
  return nvml::kSuccess;
}

NvmlReturn SimGpu::nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice* device) {
  if (const auto fault = faults_.take(GpuCall::kNvmlGetHandleByUuid)) return *fault;
  if (device == nullptr) return nvml::kInvalidArgument;
  std::lock_guard lock(mutex_);
  // Lookups need nvml_init first; the handle is given only while a device is present and only for
  // the text form of the configured UUID.
  if (!nvml_initialised_) return nvml::kUninitialized;
  if (!config_.present || uuid != gpu_uuid_text(config_.uuid)) return nvml::kNotFound;
  *device = kNvmlHandle;
  return nvml::kSuccess;
}

NvmlReturn SimGpu::nvml_device_get_clock_info(NvmlDevice device, ClockType type,
                                              unsigned* clock_mhz) {
  if (const auto fault = faults_.take(GpuCall::kNvmlGetClockInfo)) return *fault;
  std::lock_guard lock(mutex_);
  if (!nvml_initialised_) return nvml::kUninitialized;
  // kNvmlHandle is the only valid handle, and only the SM clock is reported.
  if (device != kNvmlHandle || clock_mhz == nullptr) return nvml::kInvalidArgument;
  if (type != ClockType::kSm) return nvml::kNotSupported;
  *clock_mhz = config_.sm_clock_mhz;
  return nvml::kSuccess;
}

const char* SimGpu::nvml_error_string(NvmlReturn result) { return nvml_result_text(result); }

}  // namespace vorna::sim
