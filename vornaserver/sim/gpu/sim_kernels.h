// The kernels of the GPU code as the simulated GPU runs them: on host
// threads, against the same IPC page and device globals, keeping the same
// host-visible protocol as the device code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vornaserver/gpu/rt/device_symbols.h"
#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::gpu_rt {

// What a kernel run on the simulated GPU sees of its device.
class SimKernelDevice {
 public:
  virtual ~SimKernelDevice() = default;
  // Host bytes behind a device range, or null (the kernel then faults).
  virtual std::uint8_t* translate(DevicePtr device, std::size_t size) = 0;
  virtual std::uint8_t* symbol(DevSymbol symbol) = 0;
  // A stalled warp keeps running but no longer clears its watchdog stamp.
  virtual bool warp_stalled(int grid, int block, int warp) = 0;
  // An assertion a test asked for, taken once by the first warp that sees it.
  virtual std::optional<int> take_assertion() = 0;
  // The device is going away: persistent kernels end at once.
  virtual bool shutting_down() = 0;
};

// The two persistent grids, as the watchdog numbers them.
inline constexpr int kPrimaryGrid = 1;
inline constexpr int kSecondaryGrid = 2;

// Runs every block of one launch and returns how it ended: kSuccess, or
// kIllegalAddress when the kernel touched memory the GPU cannot address.
Error run_sim_kernel(SimKernelDevice& device, const KernelArgs& args, Dim3 grid, Dim3 block);

}  // namespace vorna::gpu_rt
