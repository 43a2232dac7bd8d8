// Result numbers and call constants of the GPU seam. The numbers are those the
// GPU runtime, the GPU driver API and the management library report, so that
// logs read the same on the simulated GPU as on a real one.
#pragma once

#include <cstdint>

namespace vorna::gpu_rt {

// Runtime results (what the runtime's calls return and its last-error keeps).
using Error = int;
namespace err {
inline constexpr Error kSuccess = 0;
inline constexpr Error kInvalidValue = 1;
inline constexpr Error kMemoryAllocation = 2;
inline constexpr Error kInitializationError = 3;
inline constexpr Error kInvalidConfiguration = 9;
inline constexpr Error kInvalidSymbol = 13;
inline constexpr Error kInvalidDevicePointer = 17;
inline constexpr Error kInsufficientDriver = 35;
inline constexpr Error kInvalidDeviceFunction = 98;
inline constexpr Error kNoDevice = 100;
inline constexpr Error kInvalidDevice = 101;
inline constexpr Error kNoKernelImageForDevice = 209;
inline constexpr Error kUnsupportedLimit = 215;
inline constexpr Error kInvalidResourceHandle = 400;
inline constexpr Error kNotReady = 600;
inline constexpr Error kIllegalAddress = 700;
inline constexpr Error kLaunchOutOfResources = 701;
inline constexpr Error kSetOnActiveProcess = 708;
inline constexpr Error kHostMemoryAlreadyRegistered = 712;
inline constexpr Error kHostMemoryNotRegistered = 713;
inline constexpr Error kUnknown = 999;
}  // namespace err

// Driver-API results.
using DrvResult = int;
namespace drv {
inline constexpr DrvResult kSuccess = 0;
inline constexpr DrvResult kInvalidValue = 1;
inline constexpr DrvResult kOutOfMemory = 2;
inline constexpr DrvResult kNotInitialized = 3;
inline constexpr DrvResult kNoDevice = 100;
inline constexpr DrvResult kInvalidDevice = 101;
inline constexpr DrvResult kInvalidContext = 201;
inline constexpr DrvResult kNotFound = 500;
inline constexpr DrvResult kNotSupported = 801;
}  // namespace drv

// Management-library results.
using NvmlReturn = int;
namespace nvml {
inline constexpr NvmlReturn kSuccess = 0;
inline constexpr NvmlReturn kUninitialized = 1;
inline constexpr NvmlReturn kInvalidArgument = 2;
inline constexpr NvmlReturn kNotSupported = 3;
inline constexpr NvmlReturn kNotFound = 6;
inline constexpr NvmlReturn kDriverNotLoaded = 9;
inline constexpr NvmlReturn kLibraryNotFound = 12;
inline constexpr NvmlReturn kFunctionNotFound = 13;
inline constexpr NvmlReturn kUnknown = 999;
}  // namespace nvml

// An address in the GPU's address space; 0 is none.
using DevicePtr = std::uint64_t;
// A stream; 0 is the default stream.
using Stream = std::uint64_t;
inline constexpr Stream kDefaultStream = 0;
// A management-library device handle; 0 is none.
using NvmlDevice = std::uint64_t;

// Device flags (set_device_flags).
inline constexpr unsigned kDeviceMapHost = 0x08;

// Host-memory registration flags (host_register).
namespace host_register_flag {
inline constexpr unsigned kPortable = 0x01;
inline constexpr unsigned kMapped = 0x02;
inline constexpr unsigned kIoMemory = 0x04;
}  // namespace host_register_flag

enum class Limit : int { kStackSize = 0x00 };

enum class DeviceAttr : int {
  kMaxSharedMemoryPerBlock = 8,
  kMaxSharedMemoryPerBlockOptin = 97,
};

enum class FuncAttr : int {
  kMaxDynamicSharedMemorySize = 8,
  kPreferredSharedMemoryCarveout = 9,
};

enum class ClockType : int { kSm = 1 };

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
  unsigned count() const { return x * y * z; }
};

// The device properties the server reads.
struct DeviceProperties {
  int major = 0;
  int minor = 0;
  int multi_processor_count = 0;
  int pci_domain_id = 0;
  int pci_bus_id = 0;
  int pci_device_id = 0;
  std::uint8_t uuid[16] = {};
};

// A kernel's attributes as the server reads them back.
struct FuncAttributes {
  int preferred_shmem_carveout = -1;
  std::uint64_t shared_size_bytes = 0;
  int max_dynamic_shared_size_bytes = 0;
  int max_threads_per_block = 0;
};

// The pair of tokens the driver gives for peer-to-peer access to device memory.
struct P2pTokens {
  std::uint64_t p2p_token = 0;
  std::uint32_t va_space_token = 0;
};

}  // namespace vorna::gpu_rt
