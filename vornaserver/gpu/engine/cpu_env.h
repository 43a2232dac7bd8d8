// The engine's environment on the CPU, for running the engine core on host
// threads (its tests do). Ordered accesses are atomic
// accesses (acquire loads, release stores, sequentially consistent fences and
// read-modify-writes); GPU addresses become host pointers through a
// translator the owner supplies (the identity when none is given).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/engine/block_parity.h"
#include "vornaserver/gpu/engine/engine_env.h"
#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/parity_cpu.h"
#include "vornaserver/gpu/engine/thread_sanitizer.h"

namespace vorna::engine {

class CpuEnv {
 public:
  using Word = std::uint64_t;
  // Host bytes behind [device, device + bytes), or null.
  using Translator = std::uint8_t* (*)(void* context, std::uint64_t device, std::size_t bytes);

  // What a machine may add: told of every doorbell rung (with the host
  // address written), and asked to wait wherever the engine backs off, from
  // the first round on (without it: yield, then sleep).
  struct Signals {
    void (*rang)(void* context, const void* doorbell);
    void (*idle)(void* context, unsigned round);
    void* context;
    // A completion queue's head rung (room made, nothing new to do); `rang`
    // is told when this is null.
    void (*head_rang)(void* context, const void* doorbell) = nullptr;
  };

  CpuEnv() = default;
  CpuEnv(Translator translator, void* context, const Signals* signals = nullptr)
      : translator_(translator), context_(context), signals_(signals) {}

  WordRange word_range(std::size_t bytes) const { return whole_block(bytes, sizeof(Word)); }
  GfTables gf_tables() const { return host_gf_tables(); }

  template <class T>
  T load(const T* p) const {
    return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_acquire);
  }
  template <class T>
  void store(T* p, T value) const {
    std::atomic_ref<T>(*p).store(value, std::memory_order_release);
  }
  void fence() const {
#if VORNA_THREAD_SANITIZER
    // ThreadSanitizer does not model a lone fence; a sequentially consistent
    // read-modify-write of one shared word orders at least as much for it.
    static std::atomic<std::uint32_t> fence_word{0};
    fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }
  std::uint32_t cas(std::uint32_t* p, std::uint32_t expected, std::uint32_t desired) const {
    std::atomic_ref<std::uint32_t>(*p).compare_exchange_strong(expected, desired,
                                                               std::memory_order_acq_rel);
    return expected;
  }
  std::uint32_t fetch_add(std::uint32_t* p, std::uint32_t value) const {
    return std::atomic_ref<std::uint32_t>(*p).fetch_add(value, std::memory_order_acq_rel);
  }

  std::uint8_t* device_ptr(std::uint64_t device, std::size_t bytes) const;
  void ring_doorbell(std::uint64_t device, std::uint32_t value) const;
  void ring_head_doorbell(std::uint64_t device, std::uint32_t value) const;
  std::uint64_t now_ns() const;
  void backoff(unsigned round) const;

 private:
  // The doorbell as the host sees it, null when it cannot be reached.
  std::uint32_t* write_doorbell(std::uint64_t device, std::uint32_t value) const;

  Translator translator_ = nullptr;
  void* context_ = nullptr;
  const Signals* signals_ = nullptr;
};

static_assert(EngineEnv<CpuEnv>);

// On the CPU the engine's blocks go through the vector unit: the same
// arithmetic as the word loops, several times faster.
template <>
struct BlockParity<CpuEnv> {
  static_assert(kBlockBytes % kCpuWordBytes == 0);
  static void xor_into(const CpuEnv&, const std::uint8_t* const* blocks, int count, std::uint8_t* out) {
    cpu_xor_blocks(blocks, count, out, kBlockBytes);
  }
  static void pq(const CpuEnv&, const std::uint8_t* const* data, int d, std::uint8_t* p, std::uint8_t* q) {
    cpu_gen_pq(data, d, p, q, kBlockBytes);
  }
  static void update(const CpuEnv&, const std::uint8_t* before, const std::uint8_t* after, int k, std::uint8_t* p,
                     std::uint8_t* q) {
    cpu_update_pq(before, after, k, p, q, kBlockBytes);
  }
  static void rebuild(const CpuEnv&, std::uint8_t* const* row, int d, int parities, int a, int b) {
    if (parities == 1) {
      cpu_rebuild_raid5(row, d, a, kBlockBytes);
    } else {
      cpu_rebuild_raid6(row, d, a, b, kBlockBytes);
    }
  }
};

}  // namespace vorna::engine
