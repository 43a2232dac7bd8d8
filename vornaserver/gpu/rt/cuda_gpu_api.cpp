/*
 * Implements GpuApi over the CUDA runtime. Kernels and device globals are named by enum and turned
 * into the addresses held in the DeviceCodeEntries copy taken at construction. Runtime results are
 * returned unchanged as Error values, which the static_asserts tie to this code's own constants.
 * Driver API entry points are fetched through the runtime the first time any of them is needed and
 * are then cached. NVML calls are forwarded to the owned NvmlLibrary.
 */
#include "vornaserver/gpu/rt/cuda_gpu_api.h"

#include <cuda_runtime_api.h>

#include <cstring>
#include <mutex>

#include "vornaserver/gpu/rt/nvml_library.h"

namespace vorna::gpu_rt {
namespace {

// Our numbers are the runtime's own.
static_assert(err::kInvalidValue == cudaErrorInvalidValue);
static_assert(err::kMemoryAllocation == cudaErrorMemoryAllocation);
static_assert(err::kInvalidConfiguration == cudaErrorInvalidConfiguration);
static_assert(err::kInvalidSymbol == cudaErrorInvalidSymbol);
static_assert(err::kInsufficientDriver == cudaErrorInsufficientDriver);
static_assert(err::kNoDevice == cudaErrorNoDevice);
static_assert(err::kInvalidDevice == cudaErrorInvalidDevice);
static_assert(err::kInvalidResourceHandle == cudaErrorInvalidResourceHandle);
static_assert(err::kNotReady == cudaErrorNotReady);
static_assert(err::kIllegalAddress == cudaErrorIllegalAddress);
static_assert(err::kLaunchOutOfResources == cudaErrorLaunchOutOfResources);
static_assert(err::kHostMemoryAlreadyRegistered == cudaErrorHostMemoryAlreadyRegistered);
static_assert(err::kHostMemoryNotRegistered == cudaErrorHostMemoryNotRegistered);
// Flags, limits and attributes reach the runtime by plain cast, so each enumerator must equal the
// runtime's value.
static_assert(kDeviceMapHost == cudaDeviceMapHost);
static_assert(host_register_flag::kPortable == cudaHostRegisterPortable);
static_assert(host_register_flag::kMapped == cudaHostRegisterMapped);
static_assert(host_register_flag::kIoMemory == cudaHostRegisterIoMemory);
static_assert(static_cast<int>(Limit::kStackSize) == cudaLimitStackSize);
static_assert(static_cast<int>(DeviceAttr::kMaxSharedMemoryPerBlock) ==
              cudaDevAttrMaxSharedMemoryPerBlock);
static_assert(static_cast<int>(DeviceAttr::kMaxSharedMemoryPerBlockOptin) ==
              cudaDevAttrMaxSharedMemoryPerBlockOptin);
static_assert(static_cast<int>(FuncAttr::kMaxDynamicSharedMemorySize) ==
              cudaFuncAttributeMaxDynamicSharedMemorySize);
static_assert(static_cast<int>(FuncAttr::kPreferredSharedMemoryCarveout) ==
              cudaFuncAttributePreferredSharedMemoryCarveout);

// The driver API, declared in our own words: the entry points are looked up
// through the runtime, by the ABI version they were introduced with.
constexpr unsigned kDriverAbiVersion = 12000;
constexpr int kPointerAttributeP2pTokens = 5;
using CuDeviceGetFn = int (*)(int* device, int ordinal);
using CuPrimaryCtxRetainFn = int (*)(void** context, int device);
using CuPrimaryCtxReleaseFn = int (*)(int device);
using CuMemAllocFn = int (*)(unsigned long long* device, std::size_t size);
using CuMemFreeFn = int (*)(unsigned long long device);
using CuPointerGetAttributeFn = int (*)(void* data, int attribute, unsigned long long device);
// The driver fills this for the P2P-token attribute with the 64-bit peer token, then the 32-bit
// address-space token; it is turned into P2pTokens only on success.
struct CuP2pTokens {
  unsigned long long p2p_token;
  unsigned int va_space_token;
};

// Returns null when the runtime call fails or reports the symbol not found for that ABI version;
// each driver wrapper then returns drv::kNotInitialized instead of calling.
template <class Fn>
Fn driver_entry(const char* name) {
  void* fn = nullptr;
  cudaDriverEntryPointQueryResult status{};
  // Asks for the entry point as of kDriverAbiVersion, so a newer driver still hands back the
  // function with that ABI.
  if (cudaGetDriverEntryPointByVersion(name, &fn, kDriverAbiVersion, cudaEnableDefault, &status) !=
          cudaSuccess ||
      status != cudaDriverEntryPointSuccess) {
    return nullptr;
  }
  return reinterpret_cast<Fn>(fn);
}

// Device addresses travel as integers; the runtime takes them as pointers.
void* host_pointer(DevicePtr p) { return reinterpret_cast<void*>(p); }
cudaStream_t stream_handle(Stream s) { return reinterpret_cast<cudaStream_t>(s); }
dim3 dims(Dim3 d) { return dim3(d.x, d.y, d.z); }

// Methods without a mapping step forward their arguments and return the runtime's result
// unchanged.
class CudaGpuApi final : public GpuApi {
 public:
  explicit CudaGpuApi(const DeviceCodeEntries& entries) : entries_(entries) {}

  Error set_device(int device) override { return cudaSetDevice(device); }
  Error set_device_flags(unsigned flags) override { return cudaSetDeviceFlags(flags); }

  // On failure `props` is left as it was; on success it is reset first, so fields not copied below
  // keep their defaults.
  Error get_device_properties(DeviceProperties* props, int device) override {
    cudaDeviceProp p{};
    const cudaError_t e = cudaGetDeviceProperties(&p, device);
    if (e != cudaSuccess) return e;
    *props = DeviceProperties{};
    props->major = p.major;
    props->minor = p.minor;
    props->multi_processor_count = p.multiProcessorCount;
    props->pci_domain_id = p.pciDomainID;
    props->pci_bus_id = p.pciBusID;
    props->pci_device_id = p.pciDeviceID;
    // Copies as many bytes as the uuid field holds.
    std::memcpy(props->uuid, p.uuid.bytes, sizeof props->uuid);
    return cudaSuccess;
  }

  Error driver_get_version(int* version) override { return cudaDriverGetVersion(version); }
  Error device_get_limit(std::size_t* value, Limit limit) override {
    return cudaDeviceGetLimit(value, static_cast<cudaLimit>(limit));
  }
  Error device_set_limit(Limit limit, std::size_t value) override {
    return cudaDeviceSetLimit(static_cast<cudaLimit>(limit), value);
  }
  Error device_get_attribute(int* value, DeviceAttr attr, int device) override {
    return cudaDeviceGetAttribute(value, static_cast<cudaDeviceAttr>(attr), device);
  }
  Error device_synchronize() override { return cudaDeviceSynchronize(); }
  // Returns the runtime's pending error and resets it to success, so each error is seen once.
  Error get_last_error() override { return cudaGetLastError(); }
  const char* get_error_string(Error error) override {
    return cudaGetErrorString(static_cast<cudaError_t>(error));
  }

  // The output is written only on success; host_get_device_pointer, malloc_device and
  // stream_create behave the same way.
  Error get_symbol_address(DevicePtr* address, DevSymbol symbol) override {
    void* p = nullptr;
    const cudaError_t e = cudaGetSymbolAddress(&p, symbol_entry(symbol));
    if (e == cudaSuccess) *address = reinterpret_cast<DevicePtr>(p);
    return e;
  }
  Error memcpy_to_symbol(DevSymbol symbol, const void* src, std::size_t size,
                         std::size_t offset) override {
    // A synchronous host-to-device copy that lands `offset` bytes into the global.
    return cudaMemcpyToSymbol(symbol_entry(symbol), src, size, offset, cudaMemcpyHostToDevice);
  }
  Error memcpy_from_symbol_async(void* dst, DevSymbol symbol, std::size_t size, std::size_t offset,
                                 Stream stream) override {
    // Asynchronous on `stream`, so `dst` must stay valid until the stream reaches the copy.
    return cudaMemcpyFromSymbolAsync(dst, symbol_entry(symbol), size, offset,
                                     cudaMemcpyDeviceToHost, stream_handle(stream));
  }

  // Page-locks existing host memory; with kMapped the GPU can reach it, and its device address
  // then comes from host_get_device_pointer.
  Error host_register(void* host, std::size_t size, unsigned flags) override {
    return cudaHostRegister(host, size, flags);
  }
  Error host_unregister(void* host) override { return cudaHostUnregister(host); }
  Error host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) override {
    void* p = nullptr;
    const cudaError_t e = cudaHostGetDevicePointer(&p, host, flags);
    if (e == cudaSuccess) *device = reinterpret_cast<DevicePtr>(p);
    return e;
  }
  Error malloc_device(DevicePtr* device, std::size_t size) override {
    void* p = nullptr;
    const cudaError_t e = cudaMalloc(&p, size);
    if (e == cudaSuccess) *device = reinterpret_cast<DevicePtr>(p);
    return e;
  }
  Error free_device(DevicePtr device) override { return cudaFree(host_pointer(device)); }
  Error memset_device(DevicePtr device, int value, std::size_t size) override {
    // Sets `size` bytes to the low byte of `value`.
    return cudaMemset(host_pointer(device), value, size);
  }
  Error memcpy_host_to_device(DevicePtr dst, const void* src, std::size_t size) override {
    return cudaMemcpy(host_pointer(dst), src, size, cudaMemcpyHostToDevice);
  }
  Error memcpy_host_to_device_async(DevicePtr dst, const void* src, std::size_t size,
                                    Stream stream) override {
    return cudaMemcpyAsync(host_pointer(dst), src, size, cudaMemcpyHostToDevice,
                           stream_handle(stream));
  }
  Error memcpy_device_to_host_async(void* dst, DevicePtr src, std::size_t size,
                                    Stream stream) override {
    return cudaMemcpyAsync(dst, host_pointer(src), size, cudaMemcpyDeviceToHost,
                           stream_handle(stream));
  }

  Error stream_create(Stream* stream) override {
    cudaStream_t s = nullptr;
    const cudaError_t e = cudaStreamCreate(&s);
    if (e == cudaSuccess) *stream = reinterpret_cast<Stream>(s);
    return e;
  }
  Error stream_destroy(Stream stream) override { return cudaStreamDestroy(stream_handle(stream)); }
  Error stream_synchronize(Stream stream) override {
    return cudaStreamSynchronize(stream_handle(stream));
  }
  // Returns kNotReady while work is still queued and success once the stream is idle.
  Error stream_query(Stream stream) override { return cudaStreamQuery(stream_handle(stream)); }
  Error func_set_attribute(DevKernel kernel, FuncAttr attr, int value) override {
    return cudaFuncSetAttribute(kernel_entry(kernel), static_cast<cudaFuncAttribute>(attr), value);
  }
  Error func_get_attributes(FuncAttributes* attributes, DevKernel kernel) override {
    cudaFuncAttributes a{};
    const cudaError_t e = cudaFuncGetAttributes(&a, kernel_entry(kernel));
    if (e != cudaSuccess) return e;
    // Only these four values are taken from the runtime's result.
    attributes->preferred_shmem_carveout = a.preferredShmemCarveout;
    attributes->shared_size_bytes = a.sharedSizeBytes;
    attributes->max_dynamic_shared_size_bytes = a.maxDynamicSharedSizeBytes;
    attributes->max_threads_per_block = a.maxThreadsPerBlock;
    return cudaSuccess;
  }

  Error launch_kernel(const KernelArgs& args, Dim3 grid, Dim3 block,
                      std::size_t dynamic_shared_memory, Stream stream) override {
    // Each parameter is passed from a value of its own type.
    const KernelInfo& info = kernel_info(args.kernel());
    // Each of up to two parameters has one slot per kind, and params[i] points at the slot of
    // parameter i's kind. The runtime reads these values before cudaLaunchKernel returns, so
    // locals are enough.
    std::int32_t i32[2] = {};
    std::uint32_t u32[2] = {};
    void* ptr[2] = {};
    void* params[2] = {};
    for (int i = 0; i < info.param_count; ++i) {
      switch (info.params[static_cast<std::size_t>(i)]) {
        case ParamKind::kI32:
          i32[i] = args.i32(i);
          params[i] = &i32[i];
          break;
        case ParamKind::kU32:
          u32[i] = args.u32(i);
          params[i] = &u32[i];
          break;
        case ParamKind::kPtr:
          // A pointer parameter receives the 64-bit value as a void*.
          ptr[i] = host_pointer(args.value(i));
          params[i] = &ptr[i];
          break;
      }
    }
    // Both the parameter table above and the launched entry come from args.kernel(), so the two
    // match.
    return cudaLaunchKernel(kernel_entry(args.kernel()), dims(grid), dims(block), params,
                            dynamic_shared_memory, stream_handle(stream));
  }

  // Each driver wrapper calls through the cached pointer, or returns drv::kNotInitialized when the
  // lookup found nothing.
  DrvResult cu_device_get(int* device, int ordinal) override {
    auto fn = driver().device_get;
    return fn != nullptr ? fn(device, ordinal) : drv::kNotInitialized;
  }
  DrvResult cu_device_primary_ctx_retain(int device) override {
    auto fn = driver().primary_ctx_retain;
    // The retained context handle is dropped; cu_device_primary_ctx_release balances the retain by
    // device number alone.
    void* context = nullptr;
    return fn != nullptr ? fn(&context, device) : drv::kNotInitialized;
  }
  DrvResult cu_device_primary_ctx_release(int device) override {
    auto fn = driver().primary_ctx_release;
    return fn != nullptr ? fn(device) : drv::kNotInitialized;
  }
  DrvResult cu_mem_alloc(DevicePtr* device, std::size_t size) override {
    auto fn = driver().mem_alloc;
    if (fn == nullptr) return drv::kNotInitialized;
    unsigned long long p = 0;
    const int r = fn(&p, size);
    // As with the runtime wrappers, the output is written only on success.
    if (r == drv::kSuccess) *device = p;
    return r;
  }
  DrvResult cu_mem_free(DevicePtr device) override {
    auto fn = driver().mem_free;
    return fn != nullptr ? fn(device) : drv::kNotInitialized;
  }
  DrvResult cu_pointer_get_p2p_tokens(P2pTokens* tokens, DevicePtr device) override {
    auto fn = driver().pointer_get_attribute;
    if (fn == nullptr) return drv::kNotInitialized;
    CuP2pTokens t{};
    const int r = fn(&t, kPointerAttributeP2pTokens, device);
    if (r == drv::kSuccess) *tokens = P2pTokens{t.p2p_token, t.va_space_token};
    return r;
  }

  // NVML calls go straight to nvml_.
  NvmlReturn nvml_init() override { return nvml_.init(); }
  NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice* device) override {
    return nvml_.device_get_handle_by_uuid(uuid, device);
  }
  NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type,
                                        unsigned* clock_mhz) override {
    return nvml_.device_get_clock_info(device, type, clock_mhz);
  }
  const char* nvml_error_string(NvmlReturn result) override { return nvml_.error_string(result); }

 private:
  // One pointer per driver entry point; a null means that lookup failed.
  struct DriverApi {
    CuDeviceGetFn device_get = nullptr;
    CuPrimaryCtxRetainFn primary_ctx_retain = nullptr;
    CuPrimaryCtxReleaseFn primary_ctx_release = nullptr;
    CuMemAllocFn mem_alloc = nullptr;
    CuMemFreeFn mem_free = nullptr;
    CuPointerGetAttributeFn pointer_get_attribute = nullptr;
  };

  // Looked up once, on first use: the lookup itself starts the runtime.
  const DriverApi& driver() {
    // call_once makes concurrent first callers wait for a single lookup; a failed lookup stays
    // null and is never retried.
    std::call_once(driver_once_, [this] {
      driver_.device_get = driver_entry<CuDeviceGetFn>("cuDeviceGet");
      driver_.primary_ctx_retain = driver_entry<CuPrimaryCtxRetainFn>("cuDevicePrimaryCtxRetain");
      driver_.primary_ctx_release = driver_entry<CuPrimaryCtxReleaseFn>("cuDevicePrimaryCtxRelease");
      driver_.mem_alloc = driver_entry<CuMemAllocFn>("cuMemAlloc");
      driver_.mem_free = driver_entry<CuMemFreeFn>("cuMemFree");
      driver_.pointer_get_attribute = driver_entry<CuPointerGetAttributeFn>("cuPointerGetAttribute");
    });
    return driver_;
  }

  // The enum's value indexes the entry table, so the enum order must match the table order.
  const void* kernel_entry(DevKernel k) const {
    return entries_.kernels[static_cast<std::size_t>(k)];
  }
  const void* symbol_entry(DevSymbol s) const {
    return entries_.symbols[static_cast<std::size_t>(s)];
  }

  // A copy, so the caller's table need not outlive this object.
  DeviceCodeEntries entries_;
  NvmlLibrary nvml_;
  // Guards the one-time fill of driver_.
  std::once_flag driver_once_;
  DriverApi driver_;
};

}  // namespace

// The returned object owns its own copy of `entries`.
std::unique_ptr<GpuApi> make_cuda_gpu_api(const DeviceCodeEntries& entries) {
  return std::make_unique<CudaGpuApi>(entries);
}

}  // namespace vorna::gpu_rt
