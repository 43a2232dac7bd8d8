// The simulated GPU's address space. Everything the GPU can address is host
// memory seen under a device address: host memory registered with the GPU,
// device allocations, and the device globals. A device address is the host
// address plus a fixed bias, so that a host address used as a device address
// (or the other way round) points nowhere and fails loudly.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vornaserver/gpu/rt/device_symbols.h"
#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::sim {

inline constexpr std::uint64_t kSimDeviceBias = 0x2000'0000'0000'0000ull;

// One registration of host memory, as a test reads the table.
struct HostRegistration {
  void* host = nullptr;
  std::size_t size = 0;
  unsigned flags = 0;
  gpu_rt::DevicePtr device = 0;
};

class SimDeviceMemory {
 public:
  enum class Kind { kRegistered, kRuntimeAlloc, kDriverAlloc, kSymbol };

  SimDeviceMemory();
  ~SimDeviceMemory();
  SimDeviceMemory(const SimDeviceMemory&) = delete;
  SimDeviceMemory& operator=(const SimDeviceMemory&) = delete;

  gpu_rt::Error register_host(void* host, std::size_t size, unsigned flags);
  gpu_rt::Error unregister_host(void* host);
  gpu_rt::Error device_pointer_of(void* host, gpu_rt::DevicePtr* device) const;
  std::vector<HostRegistration> registrations() const;

  gpu_rt::Error allocate(Kind kind, std::size_t size, gpu_rt::DevicePtr* device);
  gpu_rt::Error release(Kind kind, gpu_rt::DevicePtr device);
  bool is_allocation(Kind kind, gpu_rt::DevicePtr device) const;

  // The global's storage, reserved on first use (untouched pages cost nothing).
  std::uint8_t* symbol(gpu_rt::DevSymbol symbol);
  gpu_rt::DevicePtr symbol_address(gpu_rt::DevSymbol symbol);
  // Bytes of symbols reserved so far (tests check that nothing is reserved early).
  std::size_t reserved_symbol_bytes() const;

  // The host bytes behind [device, device + size), or null when the range is
  // not wholly inside one region the GPU can address. The data path asks
  // this for every page it touches: each thread looks it up in its own copy
  // of the table of regions, taken again whenever the table changes.
  std::uint8_t* translate(gpu_rt::DevicePtr device, std::size_t size) const;

 private:
  struct Region {
    std::uint8_t* host;
    std::size_t size;
    Kind kind;
    unsigned flags;
  };
  struct Reservation;

  static gpu_rt::DevicePtr to_device(const void* host) {
    return reinterpret_cast<std::uintptr_t>(host) + kSimDeviceBias;
  }
  const Region* region_of(gpu_rt::DevicePtr device) const;
  // A new table of regions: every thread's copy of the old one is void.
  void regions_changed();

  // Which table of regions is current, unique among all instances and
  // their tables (a thread's copy never passes for another one).
  std::atomic<std::uint64_t> version_;

  mutable std::mutex mutex_;
  std::map<gpu_rt::DevicePtr, Region> regions_;  // keyed by first device address
  std::map<gpu_rt::DevicePtr, std::unique_ptr<std::uint8_t[]>> allocations_;
  std::array<std::unique_ptr<Reservation>, gpu_rt::kSymbolCount> symbols_;
};

}  // namespace vorna::sim
