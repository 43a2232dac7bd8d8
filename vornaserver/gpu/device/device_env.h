// The engine's environment on the GPU: ordered accesses are volatile
// accesses and system-scope fences, GPU addresses are pointers, the clock is
// the global timer. One lane of a warp runs a worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/engine/gf256.h"
#include "vornaserver/gpu/engine/parity.h"

namespace vorna::engine {

struct DeviceEnv {
  using Word = std::uint64_t;

  GfTables tables;

  __device__ WordRange word_range(std::size_t bytes) const { return whole_block(bytes, sizeof(Word)); }
  __device__ GfTables gf_tables() const { return tables; }

  template <class T>
  __device__ T load(const T* p) const {
    return *static_cast<const volatile T*>(p);
  }
  template <class T>
  __device__ void store(T* p, T value) const {
    *static_cast<volatile T*>(p) = value;
  }
  __device__ void fence() const { __threadfence_system(); }
  __device__ std::uint32_t cas(std::uint32_t* p, std::uint32_t expected, std::uint32_t desired) const {
    return atomicCAS(reinterpret_cast<unsigned int*>(p), expected, desired);
  }
  __device__ std::uint32_t fetch_add(std::uint32_t* p, std::uint32_t value) const {
    return atomicAdd(reinterpret_cast<unsigned int*>(p), value);
  }
  __device__ std::uint8_t* device_ptr(std::uint64_t device, std::size_t) const {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(device));
  }
  __device__ void ring_doorbell(std::uint64_t device, std::uint32_t value) const {
    // Entries and data reach the controller before the doorbell does.
    fence();
    if (device != 0) store(reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(device)), value);
  }
  __device__ void ring_head_doorbell(std::uint64_t device, std::uint32_t value) const {
    ring_doorbell(device, value);
  }
  __device__ std::uint64_t now_ns() const {
    std::uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
  }
  __device__ void backoff(unsigned round) const { __nanosleep(round < 8 ? 64u << round : 16384u); }
};

}  // namespace vorna::engine
