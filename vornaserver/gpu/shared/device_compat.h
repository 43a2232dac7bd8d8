// What lets one header serve both the GPU code (compiled by nvcc) and the host
// (compiled by the C++ compiler): the function qualifiers, and the accesses to
// memory that another agent writes or reads at the same time.
//
// On the GPU a volatile access is one untorn load or store that reaches the
// memory system; on the host an atomic access with acquire/release order does
// the same and also keeps the compiler from reordering around it. Neither
// orders against the other agent by itself: where the protocol needs order
// across agents, the code says so with shared_fence().
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define VORNA_HD __host__ __device__
#else
#define VORNA_HD
#endif

namespace vorna {

template <class T>
VORNA_HD inline T shared_load(const T* p) {
#if defined(__CUDA_ARCH__)
  return *static_cast<const volatile T*>(p);
#else
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
#endif
}

template <class T>
VORNA_HD inline void shared_store(T* p, T value) {
#if defined(__CUDA_ARCH__)
  *static_cast<volatile T*>(p) = value;
#else
  __atomic_store_n(p, value, __ATOMIC_RELEASE);
#endif
}

// A full fence, visible to every agent (host, GPU, devices on the bus).
VORNA_HD inline void shared_fence() {
#if defined(__CUDA_ARCH__)
  __threadfence_system();
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Compare-and-swap; returns the value found.
VORNA_HD inline std::int32_t shared_cas(std::int32_t* p, std::int32_t expected,
                                        std::int32_t desired) {
#if defined(__CUDA_ARCH__)
  return atomicCAS(reinterpret_cast<int*>(p), expected, desired);
#else
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
#endif
}

// Adds and returns the value before the addition.
VORNA_HD inline std::uint64_t shared_fetch_add(std::uint64_t* p, std::uint64_t value) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(reinterpret_cast<unsigned long long*>(p),
                   static_cast<unsigned long long>(value));
#else
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
#endif
}

VORNA_HD inline std::uint32_t shared_fetch_add(std::uint32_t* p, std::uint32_t value) {
#if defined(__CUDA_ARCH__)
  return atomicAdd(reinterpret_cast<unsigned int*>(p), value);
#else
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
#endif
}

}  // namespace vorna
