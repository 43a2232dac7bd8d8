// The simulated GPU must refuse what a real GPU refuses, with the same
// numbers, or the server's failure paths are never exercised.
#include "vornaserver/sim/gpu/sim_gpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorna::sim {
namespace {

using namespace gpu_rt;

namespace flag = host_register_flag;

// Holds a 4096-aligned block from aligned_alloc, freed on destruction. n must be a multiple of
// 4096, as aligned_alloc requires of its size.
struct PageBuffer {
  explicit PageBuffer(std::size_t n) : size(n), data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))) {}
  ~PageBuffer() { std::free(data); }
  std::size_t size;
  std::uint8_t* data;
};

TEST(SimGpuMemory, RegisteredHostMemoryHasItsOwnDeviceAddress) {
  SimGpu gpu;
  PageBuffer buffer(8192);
  // Registers both pages with kMapped, which is what gives memory a device address (see the last
  // check of RegistrationRefusals).
  ASSERT_EQ(gpu.host_register(buffer.data, 8192, flag::kPortable | flag::kMapped), gpu_rt::err::kSuccess);
  DevicePtr device = 0;
  // Asks for the address of the second page. Its host_view then lands on the same offset, 4096
  // bytes in.
  ASSERT_EQ(gpu.host_get_device_pointer(&device, buffer.data + 4096, 0), gpu_rt::err::kSuccess);
  // Never the host address itself, yet the same bytes.
  EXPECT_NE(device, reinterpret_cast<std::uintptr_t>(buffer.data + 4096));
  EXPECT_EQ(gpu.host_view(device, 4096), buffer.data + 4096);
  // 4096 plus 4097 would reach one byte past the 8192 registered, so the view is refused, not cut
  // short.
  EXPECT_EQ(gpu.host_view(device, 4097), nullptr);  // past the registration

  // The table lists each registration by its start, size and flags as given to host_register.
  const auto table = gpu.registrations();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].host, buffer.data);
  EXPECT_EQ(table[0].size, 8192u);
  EXPECT_EQ(table[0].flags, flag::kPortable | flag::kMapped);

  ASSERT_EQ(gpu.host_unregister(buffer.data), gpu_rt::err::kSuccess);
  // After unregistering, the same device address gives no view.
  EXPECT_EQ(gpu.host_view(device, 1), nullptr);
  EXPECT_TRUE(gpu.registrations().empty());
}

TEST(SimGpuMemory, RegistrationRefusals) {
  SimGpu gpu;
  PageBuffer buffer(3 * 4096);
  // Only the middle of three pages is registered, and each case below probes around it.
  ASSERT_EQ(gpu.host_register(buffer.data + 4096, 4096, flag::kMapped), gpu_rt::err::kSuccess);
  struct Case {
    const char* what;
    Error result;
  };
  DevicePtr device = 0;
  // The calls run as the array is built, in order. Each refusal must leave the table as it was, or
  // later cases would not test what their labels say.
  const Case cases[] = {
      {"overlapping from below",
       gpu.host_register(buffer.data, 8192, flag::kMapped)},
      {"inside", gpu.host_register(buffer.data + 4096 + 16, 16, flag::kMapped)},
      {"unknown flag", gpu.host_register(buffer.data + 8192, 4096, 0x80)},
      {"empty", gpu.host_register(buffer.data + 8192, 0, flag::kMapped)},
      {"unregister of an unregistered address", gpu.host_unregister(buffer.data)},
      {"unregister inside a registration", gpu.host_unregister(buffer.data + 4096 + 8)},
      {"device pointer of unregistered memory", gpu.host_get_device_pointer(&device, buffer.data, 0)},
      {"device pointer with flags", gpu.host_get_device_pointer(&device, buffer.data + 4096, 1)},
  };
  // Overlap from any side is kHostMemoryAlreadyRegistered and bad arguments are kInvalidValue. An
  // address that does not start a registration, even one inside it, is kHostMemoryNotRegistered.
  const Error expected[] = {gpu_rt::err::kHostMemoryAlreadyRegistered, gpu_rt::err::kHostMemoryAlreadyRegistered,
                            gpu_rt::err::kInvalidValue, gpu_rt::err::kInvalidValue, gpu_rt::err::kHostMemoryNotRegistered,
                            gpu_rt::err::kHostMemoryNotRegistered, gpu_rt::err::kInvalidValue, gpu_rt::err::kInvalidValue};
  // Pairs each case with its expected code by position and names the case on failure.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;

  // Memory registered without the mapped flag has no device address.
  ASSERT_EQ(gpu.host_register(buffer.data + 8192, 4096, flag::kPortable), gpu_rt::err::kSuccess);
  // The page is registered, but without kMapped it is refused a device pointer.
  EXPECT_EQ(gpu.host_get_device_pointer(&device, buffer.data + 8192, 0), gpu_rt::err::kInvalidValue);
}

TEST(SimGpuMemory, DeviceGlobalsAreReservedOnFirstUseOnly) {
  SimGpu gpu;
  EXPECT_EQ(gpu.reserved_symbol_bytes(), 0u);
  DevicePtr table = 0;
  // The first lookup of nvme_qps reserves its whole size, 331776 bytes, from none before.
  ASSERT_EQ(gpu.get_symbol_address(&table, DevSymbol::nvme_qps), gpu_rt::err::kSuccess);
  EXPECT_EQ(gpu.reserved_symbol_bytes(), 331776u);
  // A global reads as zeros, as after loading.
  const std::uint8_t* bytes = gpu.host_view(table, 331776);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[331775], 0);

  const std::uint32_t value = 0x01020304;
  EXPECT_EQ(gpu.memcpy_to_symbol(DevSymbol::cc_event_nr, &value, 4, 0), gpu_rt::err::kSuccess);
  // Offset 1 plus 4 bytes passes the end of the 4-byte global, so the copy is refused.
  EXPECT_EQ(gpu.memcpy_to_symbol(DevSymbol::cc_event_nr, &value, 4, 1), gpu_rt::err::kInvalidValue);
  // Only cc_event_nr's 4 bytes are added: nvme_qps is not reserved again, and the refused copy
  // adds nothing.
  EXPECT_EQ(gpu.reserved_symbol_bytes(), 331776u + 4u);
}

TEST(SimGpuLaunch, ShapesAreCheckedAgainstTheKernelsLimits) {
  SimGpu gpu;
  struct Case {
    const char* what;
    KernelArgs args;
    Dim3 grid;
    Dim3 block;
    std::size_t shared;
    Stream stream;
    Error expected;
  };
  // A kernel's own thread limit gives kLaunchOutOfResources and a block over 1024 threads gives
  // kInvalidConfiguration. Only the f79 case passes.
  const Case cases[] = {
      {"primary grid over its limit", KernelArgs::gpu_nvme_main(65), {6}, {385}, 0, 0, gpu_rt::err::kLaunchOutOfResources},
      {"secondary grid over the device's limit", KernelArgs::gpu_k2(8), {3}, {1025}, 0, 0, gpu_rt::err::kInvalidConfiguration},
      {"f78 over its limit", KernelArgs::f78(0, 8), {4}, {513}, 0, 0, gpu_rt::err::kLaunchOutOfResources},
      {"no blocks", KernelArgs::f80(), {0}, {512}, 0, 0, gpu_rt::err::kInvalidConfiguration},
      {"shared memory above the default", KernelArgs::gpu_k2(8), {3}, {1024}, 49153, 0, gpu_rt::err::kInvalidValue},
      {"unknown stream", KernelArgs::f81(), {4}, {512}, 0, 77, gpu_rt::err::kInvalidResourceHandle},
      {"f79 without a limit of its own", KernelArgs::f79(65, 6), {1}, {1024}, 0, 0, gpu_rt::err::kSuccess},
  };
  for (const auto& c : cases) {
    // Each result comes straight from launch_kernel, before any synchronise.
    EXPECT_EQ(gpu.launch_kernel(c.args, c.grid, c.block, c.shared, c.stream), c.expected) << c.what;
  }
  EXPECT_EQ(gpu.device_synchronize(), gpu_rt::err::kSuccess);
  // Only the f79 launch is recorded, and refused launches leave no trace.
  EXPECT_EQ(gpu.launches().size(), 1u);
}

TEST(SimGpuLaunch, DynamicSharedMemoryFollowsTheKernelAttribute) {
  SimGpu gpu;
  // 65537 is one over what the attribute accepts, and 65536 is accepted.
  EXPECT_EQ(gpu.func_set_attribute(DevKernel::f80, FuncAttr::kMaxDynamicSharedMemorySize, 65537),
            gpu_rt::err::kInvalidValue);
  EXPECT_EQ(gpu.func_set_attribute(DevKernel::f80, FuncAttr::kMaxDynamicSharedMemorySize, 65536),
            gpu_rt::err::kSuccess);
  EXPECT_EQ(gpu.func_set_attribute(DevKernel::f80, FuncAttr::kPreferredSharedMemoryCarveout, 100),
            gpu_rt::err::kSuccess);
  FuncAttributes attributes;
  ASSERT_EQ(gpu.func_get_attributes(&attributes, DevKernel::f80), gpu_rt::err::kSuccess);
  EXPECT_EQ(attributes.max_dynamic_shared_size_bytes, 65536);
  EXPECT_EQ(attributes.preferred_shmem_carveout, 100);
  // f80 has no static shared memory, and 512 is its own thread limit per block.
  EXPECT_EQ(attributes.shared_size_bytes, 0u);
  EXPECT_EQ(attributes.max_threads_per_block, 512);
  // 65536 bytes fits only because f80's attribute was raised above.
  EXPECT_EQ(gpu.launch_kernel(KernelArgs::f80(), {4}, {512}, 65536, kDefaultStream), gpu_rt::err::kSuccess);
  // Another kernel keeps the default.
  EXPECT_EQ(gpu.launch_kernel(KernelArgs::f81(), {4}, {512}, 65536, kDefaultStream), gpu_rt::err::kInvalidValue);
  EXPECT_EQ(gpu.device_synchronize(), gpu_rt::err::kSuccess);
}

TEST(SimGpuFaults, ACallFailsAfterTheGivenNumberOfPassesForTheGivenTimes) {
  SimGpu gpu;
  // Fails twice after one pass: calls 1 and 4 succeed, calls 2 and 3 fail.
  gpu.faults().fail(GpuCall::kDeviceGetAttribute, gpu_rt::err::kInvalidValue, 2, 1);
  int value = 0;
  EXPECT_EQ(gpu.device_get_attribute(&value, DeviceAttr::kMaxSharedMemoryPerBlock, 0), gpu_rt::err::kSuccess);
  EXPECT_EQ(gpu.device_get_attribute(&value, DeviceAttr::kMaxSharedMemoryPerBlock, 0), gpu_rt::err::kInvalidValue);
  EXPECT_EQ(gpu.device_get_attribute(&value, DeviceAttr::kMaxSharedMemoryPerBlock, 0), gpu_rt::err::kInvalidValue);
  EXPECT_EQ(gpu.device_get_attribute(&value, DeviceAttr::kMaxSharedMemoryPerBlock, 0), gpu_rt::err::kSuccess);
  // Every call is counted, failed ones included.
  EXPECT_EQ(gpu.calls(GpuCall::kDeviceGetAttribute), 4);
}

// What a control line means by a call's name is that call and no other.
TEST(SimGpuFaults, EachCallHasOneNameThatArmsIt) {
  std::set<std::string> names;
  // Each name must be unique and use only lower-case letters, digits and underscores. There must
  // be exactly one name per GpuCall below kCount.
  for (const auto& entry : gpu_fault_names()) {
    const std::string name = entry.name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << name;
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(GpuCall::kCount));

  auto call_named = [](const std::string& name) {
    for (const auto& entry : gpu_fault_names()) {
      if (entry.name == name) return entry.call;
    }
    // kCount stands for a name that was not found.
    return GpuCall::kCount;
  };
  SimGpu gpu;
  DevicePtr memory = 0;
  // kAlways fails malloc every time, while cu_mem_alloc has its own name and still succeeds.
  gpu.faults().fail(call_named("malloc"), gpu_rt::err::kMemoryAllocation, kAlways);
  EXPECT_EQ(gpu.malloc_device(&memory, 64), gpu_rt::err::kMemoryAllocation);
  EXPECT_EQ(gpu.malloc_device(&memory, 64), gpu_rt::err::kMemoryAllocation);
  EXPECT_EQ(gpu.cu_mem_alloc(&memory, 64), drv::kSuccess);
  // With no times given, the fault still answers the next call.
  gpu.faults().fail(call_named("get_symbol_address"), gpu_rt::err::kInvalidSymbol);
  EXPECT_EQ(gpu.get_symbol_address(&memory, DevSymbol::cc_event_nr), gpu_rt::err::kInvalidSymbol);
  gpu.faults().fail(call_named("launch"), gpu_rt::err::kLaunchOutOfResources);
  EXPECT_EQ(gpu.launch_kernel(KernelArgs::f80(), {4}, {512}, 0, kDefaultStream),
            gpu_rt::err::kLaunchOutOfResources);
  // NVML calls answer with codes from their own nvml set.
  gpu.faults().fail(call_named("nvml_init"), nvml::kDriverNotLoaded);
  EXPECT_EQ(gpu.nvml_init(), nvml::kDriverNotLoaded);
}

TEST(SimGpuFaults, TheLastErrorBelongsToTheCallingThreadAndIsTakenOnce) {
  SimGpu gpu;
  // Device 3 is refused and kInvalidDevice becomes this thread's last error.
  EXPECT_EQ(gpu.set_device(3), gpu_rt::err::kInvalidDevice);
  // Another thread sees none of this thread's error.
  std::thread([&] { EXPECT_EQ(gpu.get_last_error(), gpu_rt::err::kSuccess); }).join();
  EXPECT_EQ(gpu.get_last_error(), gpu_rt::err::kInvalidDevice);
  // Reading the last error resets it to kSuccess.
  EXPECT_EQ(gpu.get_last_error(), gpu_rt::err::kSuccess);
  // A device that went away leaves nothing behind for the next one.
  {
    SimGpu other;
    EXPECT_EQ(other.set_device(5), gpu_rt::err::kInvalidDevice);
  }
  SimGpu next;
  // A new SimGpu starts clean, even on the thread where another SimGpu left an error.
  EXPECT_EQ(next.get_last_error(), gpu_rt::err::kSuccess);
}

// The device code is sm_75 machine code only: on any other GPU the runtime
// finds no image for its kernels and globals, while the rest of the GPU works.
TEST(SimGpuDeviceCode, KernelsAndGlobalsExistOnlyOnTheCapabilityTheyWereBuiltFor) {
  struct Case {
    int major;
    int minor;
    bool loads;
  };
  // Only 7.5 loads. A lower minor, an older major and a newer major fail alike.
  const Case cases[] = {{7, 5, true}, {7, 0, false}, {6, 1, false}, {8, 6, false}, {12, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    SimGpuConfig config;
    config.major = c.major;
    config.minor = c.minor;
    SimGpu gpu(config);
    const Error expected = c.loads ? gpu_rt::err::kSuccess : gpu_rt::err::kNoKernelImageForDevice;
    DevicePtr address = 0;
    std::uint32_t value = 0;
    FuncAttributes attributes;
    EXPECT_EQ(gpu.get_symbol_address(&address, DevSymbol::cc_event_nr), expected);
    EXPECT_EQ(gpu.memcpy_to_symbol(DevSymbol::cc_event_nr, &value, 4, 0), expected);
    EXPECT_EQ(gpu.memcpy_from_symbol_async(&value, DevSymbol::cc_event_nr, 4, 0, kDefaultStream),
              expected);
    EXPECT_EQ(gpu.func_set_attribute(DevKernel::f80, FuncAttr::kPreferredSharedMemoryCarveout, 50),
              expected);
    EXPECT_EQ(gpu.func_get_attributes(&attributes, DevKernel::f80), expected);
    EXPECT_EQ(gpu.launch_kernel(KernelArgs::f80(), {4}, {512}, 0, kDefaultStream), expected);
    // The launch leaves its result as the last error: kNoKernelImageForDevice when nothing loaded,
    // kSuccess otherwise.
    EXPECT_EQ(gpu.get_last_error(), expected);
    EXPECT_STREQ(gpu.get_error_string(gpu_rt::err::kNoKernelImageForDevice),
                 "no kernel image is available for execution on the device");
    // The failure spoils nothing else.
    DevicePtr memory = 0;
    // Allocation and synchronisation work whether or not the image loaded.
    EXPECT_EQ(gpu.malloc_device(&memory, 64), gpu_rt::err::kSuccess);
    EXPECT_EQ(gpu.device_synchronize(), gpu_rt::err::kSuccess);
    // A launch is recorded only when the image loaded.
    EXPECT_EQ(gpu.launches().size(), c.loads ? 1u : 0u);
  }
}

TEST(SimGpuAbsent, AMachineWithoutAGpuAnswersAsSuch) {
  SimGpuConfig config;
  config.present = false;
  SimGpu gpu(config);
  // With no GPU present, set_device and cu_device_get give their no-device codes. The driver
  // version reads 0 with success, and NVML starts but finds no device.
  EXPECT_EQ(gpu.set_device(0), gpu_rt::err::kNoDevice);
  int version = -1;
  EXPECT_EQ(gpu.driver_get_version(&version), gpu_rt::err::kSuccess);
  EXPECT_EQ(version, 0);
  int device = -1;
  EXPECT_EQ(gpu.cu_device_get(&device, 0), drv::kNoDevice);
  EXPECT_EQ(gpu.nvml_init(), nvml::kSuccess);
  NvmlDevice handle = 0;
  EXPECT_EQ(gpu.nvml_device_get_handle_by_uuid("GPU-5b3f1c2a-8d4e-4f6a-9b1c-2d3e4f5a6b7c", &handle),
            nvml::kNotFound);
}

TEST(SimGpuNvml, HandlesAreFoundByUuidTextAfterInit) {
  SimGpu gpu;
  NvmlDevice handle = 0;
  const std::string uuid = "GPU-5b3f1c2a-8d4e-4f6a-9b1c-2d3e4f5a6b7c";
  // Before nvml_init, lookups give kUninitialized.
  EXPECT_EQ(gpu.nvml_device_get_handle_by_uuid(uuid, &handle), nvml::kUninitialized);
  ASSERT_EQ(gpu.nvml_init(), nvml::kSuccess);
  // The UUID is matched as exact text, so the same value in upper case is not found.
  EXPECT_EQ(gpu.nvml_device_get_handle_by_uuid("GPU-5B3F1C2A-8D4E-4F6A-9B1C-2D3E4F5A6B7C", &handle),
            nvml::kNotFound);
  ASSERT_EQ(gpu.nvml_device_get_handle_by_uuid(uuid, &handle), nvml::kSuccess);
  unsigned mhz = 0;
  EXPECT_EQ(gpu.nvml_device_get_clock_info(handle, ClockType::kSm, &mhz), nvml::kSuccess);
  // 1590 MHz is the SM clock the default configuration reports.
  EXPECT_EQ(mhz, 1590u);
  EXPECT_STREQ(gpu.nvml_error_string(nvml::kNotFound), "Not Found");
}

TEST(SimGpuDriver, PrimaryContextAndPeerTokens) {
  SimGpu gpu;
  // Releasing before any retain is kInvalidContext. Retain and release then move the count from 0
  // to 1 and back to 0.
  EXPECT_EQ(gpu.cu_device_primary_ctx_release(0), drv::kInvalidContext);
  ASSERT_EQ(gpu.cu_device_primary_ctx_retain(0), drv::kSuccess);
  EXPECT_EQ(gpu.primary_context_references(), 1);
  DevicePtr memory = 0;
  ASSERT_EQ(gpu.cu_mem_alloc(&memory, 1024), drv::kSuccess);
  P2pTokens tokens;
  EXPECT_EQ(gpu.cu_pointer_get_p2p_tokens(&tokens, memory), drv::kSuccess);
  // Tokens are given only for the start of an allocation, not for an address inside it.
  EXPECT_EQ(gpu.cu_pointer_get_p2p_tokens(&tokens, memory + 512), drv::kInvalidValue);
  auto config = gpu.config();
  config.p2p_tokens = false;
  // set_config changes a live SimGpu, so the next token request is kNotSupported.
  gpu.set_config(config);
  EXPECT_EQ(gpu.cu_pointer_get_p2p_tokens(&tokens, memory), drv::kNotSupported);
  EXPECT_EQ(gpu.cu_mem_free(memory), drv::kSuccess);
  // A second free of the same address is kInvalidValue.
  EXPECT_EQ(gpu.cu_mem_free(memory), drv::kInvalidValue);
  EXPECT_EQ(gpu.cu_device_primary_ctx_release(0), drv::kSuccess);
  EXPECT_EQ(gpu.primary_context_references(), 0);
}

TEST(SimGpuStreams, AsyncCopiesRunInStreamOrder) {
  SimGpu gpu;
  Stream stream = 0;
  ASSERT_EQ(gpu.stream_create(&stream), gpu_rt::err::kSuccess);
  DevicePtr memory = 0;
  ASSERT_EQ(gpu.malloc_device(&memory, 64), gpu_rt::err::kSuccess);
  // Two writes to the same 8 bytes, then a read. The read sees 0x2222 only if the stream runs them
  // in order.
  std::uint64_t first = 0x1111, second = 0x2222, back = 0;
  ASSERT_EQ(gpu.memcpy_host_to_device_async(memory, &first, 8, stream), gpu_rt::err::kSuccess);
  ASSERT_EQ(gpu.memcpy_host_to_device_async(memory, &second, 8, stream), gpu_rt::err::kSuccess);
  ASSERT_EQ(gpu.memcpy_device_to_host_async(&back, memory, 8, stream), gpu_rt::err::kSuccess);
  ASSERT_EQ(gpu.stream_synchronize(stream), gpu_rt::err::kSuccess);
  EXPECT_EQ(back, 0x2222u);
  // 60 plus 8 passes the 64 bytes allocated.
  EXPECT_EQ(gpu.memcpy_device_to_host_async(&back, memory + 60, 8, stream), gpu_rt::err::kInvalidValue);
  EXPECT_EQ(gpu.stream_destroy(stream), gpu_rt::err::kSuccess);
  // Destroying a stream twice gives kInvalidResourceHandle.
  EXPECT_EQ(gpu.stream_destroy(stream), gpu_rt::err::kInvalidResourceHandle);
  EXPECT_EQ(gpu.free_device(memory), gpu_rt::err::kSuccess);
  // Freeing device memory twice gives kInvalidValue.
  EXPECT_EQ(gpu.free_device(memory), gpu_rt::err::kInvalidValue);
}

}  // namespace
}  // namespace vorna::sim
