/*
 * Maps the runtime and management-library result numbers to fixed texts, for use where no loaded
 * library supplies its own; both switches fall back to a default text for anything unlisted.
 */
#include "vornaserver/gpu/rt/result_texts.h"

namespace vorna::gpu_rt {

// Returns string literals, so the pointer stays valid for the whole run and is never freed by the
// caller; err::kUnknown has no case and reads as the default.
const char* runtime_error_text(Error error) {
  switch (error) {
    case err::kSuccess: return "no error";
    case err::kInvalidValue: return "invalid argument";
    case err::kMemoryAllocation: return "out of memory";
    case err::kInitializationError: return "initialization error";
    case err::kInvalidConfiguration: return "invalid configuration argument";
    case err::kInvalidSymbol: return "invalid device symbol";
    case err::kInvalidDevicePointer: return "invalid device pointer";
    case err::kInsufficientDriver: return "GPU driver version is insufficient for the runtime version";
    case err::kInvalidDeviceFunction: return "invalid device function";
    case err::kNoDevice: return "no GPU-capable device is detected";
    case err::kInvalidDevice: return "invalid device ordinal";
    case err::kNoKernelImageForDevice: return "no kernel image is available for execution on the device";
    case err::kUnsupportedLimit: return "limit is not supported on this architecture";
    case err::kInvalidResourceHandle: return "invalid resource handle";
    case err::kNotReady: return "device not ready";
    case err::kIllegalAddress: return "an illegal memory access was encountered";
    case err::kLaunchOutOfResources: return "too many resources requested for launch";
    case err::kSetOnActiveProcess: return "cannot set while device is active in this process";
    case err::kHostMemoryAlreadyRegistered: return "part or all of the requested memory range is already mapped";
    case err::kHostMemoryNotRegistered: return "pointer does not correspond to a registered memory region";
    // Any number outside the cases, err::kUnknown (999) included, lands here; 42, for example,
    // gives "unrecognized error code".
    default: return "unrecognized error code";
  }
}

// NvmlLibrary::error_string falls back to this when nvmlErrorString was not found, also when the
// library never loaded.
const char* nvml_result_text(NvmlReturn result) {
  switch (result) {
    case nvml::kSuccess: return "Success";
    case nvml::kUninitialized: return "Uninitialized";
    case nvml::kInvalidArgument: return "Invalid Argument";
    case nvml::kNotSupported: return "Not Supported";
    case nvml::kNotFound: return "Not Found";
    case nvml::kDriverNotLoaded: return "Driver Not Loaded";
    case nvml::kLibraryNotFound: return "Library Not Found";
    case nvml::kFunctionNotFound: return "Function Not Found";
    // nvml::kUnknown and any unlisted number, such as 7, read as "Unknown Error".
    default: return "Unknown Error";
  }
}

}  // namespace vorna::gpu_rt
