// The kernels of the GPU code as the simulated GPU runs them: on host
// threads, against the same IPC page and device globals, keeping the same
// host-visible protocol as the device code. The primary grid's warps run the
// very engine workers the device code runs (engine/engine_core.h), with the
// CPU environment: a device address becomes host bytes through the
// simulated GPU's address space, so the engine reaches the drive-group
// queues, the members' queues and the DMA pools exactly as on a GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vornaserver/gpu/rt/device_symbols.h"
#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::sim {

// The engine's own device globals (those the host never names): the row
// locks, the members found failed in this run, the queues per group and
// the workers per run. Zero at load, like the device's.
struct SimEngineGlobals {
  // Fewer lock words than the device's 2^26: rows only share a word more
  // often, which orders writers more than needed and never less.
  static constexpr std::uint32_t kParityLockWords = 1u << 20;
  std::unique_ptr<std::uint32_t[]> parity_lock_hash{new std::uint32_t[kParityLockWords]()};
  std::uint32_t failed_pd_mask = 0;
  std::int32_t active_dgq_nr = 0;
  std::int32_t phyq_warps = 0;
};

// What a kernel run on the simulated GPU sees of its device.
class SimKernelDevice {
 public:
  virtual ~SimKernelDevice() = default;
  // Host bytes behind a device range, or null (the kernel then faults).
  virtual std::uint8_t* translate(gpu_rt::DevicePtr device, std::size_t size) = 0;
  virtual std::uint8_t* symbol(gpu_rt::DevSymbol symbol) = 0;
  virtual SimEngineGlobals& engine_globals() = 0;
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

// The device code is built as machine code for compute capability 7.5 alone,
// with no intermediate code a driver could compile for another GPU. Machine
// code runs only on its own major version at the same or a later minor one;
// on any other GPU the kernels and device globals have no image to load.
inline constexpr int kDeviceCodeMajor = 7;
inline constexpr int kDeviceCodeMinor = 5;
constexpr bool device_code_runs_on(int major, int minor) {
  return major == kDeviceCodeMajor && minor >= kDeviceCodeMinor;
}

// Runs every block of one launch and returns how it ended: kSuccess, or
// kIllegalAddress when the kernel touched memory the GPU cannot address.
gpu_rt::Error run_sim_kernel(SimKernelDevice& device, const gpu_rt::KernelArgs& args,
                             gpu_rt::Dim3 grid, gpu_rt::Dim3 block);

}  // namespace vorna::sim
