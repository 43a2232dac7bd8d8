// Where the real GPU finds each kernel and device global: the host-side
// handles that the device code registers with the runtime, indexed by the
// seam's enums. The device code (built by nvcc) defines the table; the real
// backend is handed it, so the seam itself never names a device symbol.
#pragma once

#include <array>

#include "vornaserver/gpu/rt/device_symbols.h"

namespace vorna::gpu_rt {

struct DeviceCodeEntries {
  std::array<const void*, kKernelCount> kernels{};
  std::array<const void*, kSymbolCount> symbols{};
};

}  // namespace vorna::gpu_rt
