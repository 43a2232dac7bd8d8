// The parity work the engine does on whole 4 KiB blocks, through its
// environment: by default the word loops of parity.h over the environment's
// share of each block (a lane's on the GPU). An environment with a faster
// way to do the same arithmetic specialises BlockParity for itself (the
// CPU's does, with its vector unit: cpu_env.h); the results are the same
// bytes.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna::engine {

template <class Env>
struct BlockParity {
  // The XOR of `count` blocks into `out` (P, or a RAID-5 rebuild's input).
  VORNA_HD static void xor_into(const Env& env, const std::uint8_t* const* blocks, int count, std::uint8_t* out) {
    xor_blocks<typename Env::Word>(blocks, count, out, env.word_range(kBlockBytes));
  }
  VORNA_HD static void pq(const Env& env, const std::uint8_t* const* data, int d, std::uint8_t* p, std::uint8_t* q) {
    gen_pq<typename Env::Word>(data, d, p, q, env.word_range(kBlockBytes));
  }
  // P (and Q when not null) moved by data place k going from `before` to `after`.
  VORNA_HD static void update(const Env& env, const std::uint8_t* before, const std::uint8_t* after, int k,
                              std::uint8_t* p, std::uint8_t* q) {
    update_pq<typename Env::Word>(env.gf_tables(), before, after, k, p, q, env.word_range(kBlockBytes));
  }
  // The lost blocks of a row (d + parities blocks by place): `a`, and `b`
  // unless kNoBlock.
  VORNA_HD static void rebuild(const Env& env, std::uint8_t* const* row, int d, int parities, int a, int b) {
    if (parities == 1) {
      rebuild_from_p<typename Env::Word>(row, d, a, env.word_range(kBlockBytes));
    } else {
      rebuild_raid6<typename Env::Word>(env.gf_tables(), row, d, a, b, env.word_range(kBlockBytes));
    }
  }
};

}  // namespace vorna::engine
