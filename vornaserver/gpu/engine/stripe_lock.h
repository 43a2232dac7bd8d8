// Row locks over parity_lock_hash: a table of lock words indexed by a hash
// of (group, row). A writer of a parity or mirrored row, and a reader
// rebuilding from parity, holds the row's word while it reads and writes the
// row, so two parity updates of one row never interleave, the copies of a
// block see racing writes in one order, and a rebuild never mixes an old and
// a new block. Rows that share a word only wait for each other. A worker
// holds one word at a time, or the words of several rows taken in the
// order of their index (each once), so the locks cannot deadlock.
#pragma once

#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

namespace vorna::engine {

struct StripeLocks {
  std::uint32_t* words;
  std::uint32_t mask;  // word count - 1, the count a power of two
};

VORNA_HD constexpr std::uint32_t stripe_lock_index(const StripeLocks& locks, int dg,
                                                   std::uint64_t row) {
  // 64-bit mix (the finaliser of a well-known hash) of group and row.
  std::uint64_t x = row * 4 + static_cast<std::uint64_t>(dg & 3);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x) & locks.mask;
}

template <class Env>
VORNA_HD inline void stripe_lock_word(const Env& env, const StripeLocks& locks, std::uint32_t index) {
  std::uint32_t* word = &locks.words[index & locks.mask];
  for (unsigned round = 0; env.cas(word, 0u, 1u) != 0u; ++round) env.backoff(round);
}

template <class Env>
VORNA_HD inline void stripe_unlock_word(const Env& env, const StripeLocks& locks, std::uint32_t index) {
  // What the holder wrote to the row reaches every agent before the next
  // holder can read it.
  env.fence();
  env.store(&locks.words[index & locks.mask], 0u);
}

template <class Env>
VORNA_HD inline void stripe_lock(const Env& env, const StripeLocks& locks, int dg, std::uint64_t row) {
  stripe_lock_word(env, locks, stripe_lock_index(locks, dg, row));
}

template <class Env>
VORNA_HD inline void stripe_unlock(const Env& env, const StripeLocks& locks, int dg,
                                   std::uint64_t row) {
  stripe_unlock_word(env, locks, stripe_lock_index(locks, dg, row));
}

}  // namespace vorna::engine
