// What the engine core needs from the machine it runs on, and nothing else:
// the GPU code and the CPU each supply an environment
// type with these members, and the core is a template over it.
//
//   Word                        the word parity loops work in
//   WordRange word_range(bytes) the share of a block's words this agent
//                               handles (the whole block on the CPU)
//   GfTables gf_tables()        the GF(2^8) tables for the RAID-6 arithmetic
//   T load(const T*)            an ordered load of a value another agent writes
//   void store(T*, T)           an ordered store another agent reads
//   void fence()                a full fence towards every agent (host, bus)
//   u32 cas(u32*, expect, want) compare-and-swap, returning the value found
//   u32 fetch_add(u32*, v)      atomic add, returning the value before
//   u8* device_ptr(addr, bytes) the engine's pointer behind a GPU address,
//                               null when the range cannot be reached
//   void ring_doorbell(addr, v) writes a doorbell at a GPU address
//   void ring_head_doorbell(addr, v)  the same for a completion queue's head:
//                               room made, no new work for the controller
//   u64 now_ns()                a monotonic clock
//   void backoff(round)         a pause that grows with `round`
//
// Shared memory is only ever touched through load/store/cas/fetch_add: x86
// forgives a plain access where a GPU does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/engine/parity.h"

#if !defined(__CUDACC__)
#include <concepts>

namespace vorna::engine {

template <class E>
concept EngineEnv = requires(E& e, std::uint32_t* w, std::uint64_t* q, const std::uint64_t* cq,
                             std::uint64_t addr, std::size_t bytes, std::uint32_t v, unsigned round) {
  typename E::Word;
  { e.word_range(bytes) } -> std::same_as<WordRange>;
  { e.gf_tables() } -> std::same_as<GfTables>;
  { e.load(cq) } -> std::same_as<std::uint64_t>;
  e.store(q, std::uint64_t{0});
  e.fence();
  { e.cas(w, v, v) } -> std::same_as<std::uint32_t>;
  { e.fetch_add(w, v) } -> std::same_as<std::uint32_t>;
  { e.device_ptr(addr, bytes) } -> std::same_as<std::uint8_t*>;
  e.ring_doorbell(addr, v);
  e.ring_head_doorbell(addr, v);
  { e.now_ns() } -> std::same_as<std::uint64_t>;
  e.backoff(round);
};

}  // namespace vorna::engine
#endif
