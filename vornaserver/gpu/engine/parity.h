// Parity of one row of a RAID-5 or RAID-6 group and every rebuild from it.
//
// A row holds d data blocks D_0 .. D_{d-1}, then P = sum D_k (XOR) and, for
// RAID-6, Q = sum 2^k * D_k in GF(2^8), computed by Horner's rule from the
// highest k down. k is the block's place in the row, not the member's
// number: the layout maps one to the other.
//
// Every function works word by word over `WordRange`: the whole block on the
// CPU (first 0, step 1), one lane's share of it on the GPU (first = lane,
// step = 32). Word is any type with ^ and gf_mul2 (gf256.h). Blocks are byte
// buffers, aligned to the word on the GPU and to 8 bytes on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/engine/gf256.h"
#include "vornaserver/gpu/shared/device_compat.h"

#if !defined(__CUDACC__)
// CPU vector words pass between inlined functions only (gf256.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace vorna::engine {

inline constexpr int kMaxRowMembers = 32;

struct WordRange {
  std::size_t first;
  std::size_t end;  // words in a block
  std::size_t step;
};

VORNA_HD inline WordRange whole_block(std::size_t bytes, std::size_t word_bytes) {
  return WordRange{0, bytes / word_bytes, 1};
}

// Blocks are byte buffers; on the CPU their words are read through a type
// that may alias them and asks for no more than 8-byte alignment.
template <class Word>
struct BlockWord {
#if defined(__CUDACC__)
  typedef Word type;
#else
  typedef Word __attribute__((may_alias, aligned(8))) type;
#endif
};

template <class Word>
VORNA_ENGINE_INLINE const typename BlockWord<Word>::type* words_of(const std::uint8_t* block) {
  return reinterpret_cast<const typename BlockWord<Word>::type*>(block);
}
template <class Word>
VORNA_ENGINE_INLINE typename BlockWord<Word>::type* words_of(std::uint8_t* block) {
  return reinterpret_cast<typename BlockWord<Word>::type*>(block);
}

// P: the XOR of `count` blocks. With the row's other blocks and P as input it
// rebuilds the one missing block of a RAID-5 row (or a RAID-6 row's data block
// beside a lost Q).
template <class Word>
VORNA_ENGINE_INLINE void xor_blocks(const std::uint8_t* const* blocks, int count, std::uint8_t* out,
                         WordRange r) {
  const typename BlockWord<Word>::type* src[kMaxRowMembers];
  for (int k = 0; k < count; ++k) src[k] = words_of<Word>(blocks[k]);
  typename BlockWord<Word>::type* dst = words_of<Word>(out);
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    Word acc = src[0][i];
    for (int k = 1; k < count; ++k) acc ^= src[k][i];
    dst[i] = acc;
  }
}

// P and Q of d data blocks.
template <class Word>
VORNA_ENGINE_INLINE void gen_pq(const std::uint8_t* const* data, int d, std::uint8_t* p_out,
                     std::uint8_t* q_out, WordRange r) {
  const typename BlockWord<Word>::type* src[kMaxRowMembers];
  for (int k = 0; k < d; ++k) src[k] = words_of<Word>(data[k]);
  typename BlockWord<Word>::type* p = words_of<Word>(p_out);
  typename BlockWord<Word>::type* q = words_of<Word>(q_out);
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    Word pw = src[d - 1][i];
    Word qw = pw;
    for (int k = d - 2; k >= 0; --k) {
      const Word w = src[k][i];
      pw ^= w;
      qw = gf_mul2(qw) ^ w;
    }
    p[i] = pw;
    q[i] = qw;
  }
}

// Q of d data blocks, block `skip` taken as zero (skip = -1: none).
template <class Word>
VORNA_ENGINE_INLINE void gen_q(const std::uint8_t* const* data, int d, int skip, std::uint8_t* q_out,
                    WordRange r) {
  const typename BlockWord<Word>::type* src[kMaxRowMembers];
  for (int k = 0; k < d; ++k) src[k] = k == skip ? nullptr : words_of<Word>(data[k]);
  typename BlockWord<Word>::type* q = words_of<Word>(q_out);
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    Word qw{};
    for (int k = d - 1; k >= 0; --k) {
      qw = gf_mul2(qw);
      if (src[k] != nullptr) qw ^= src[k][i];
    }
    q[i] = qw;
  }
}

// A write of data block k from `old_data` to `new_data` without reading the
// rest of the row: P ^= delta, Q ^= 2^k * delta. `q` may be null (RAID-5).
template <class Word>
VORNA_ENGINE_INLINE void update_pq(const GfTables& t, const std::uint8_t* old_data,
                        const std::uint8_t* new_data, int k, std::uint8_t* p_io,
                        std::uint8_t* q_io, WordRange r) {
  const typename BlockWord<Word>::type* before = words_of<Word>(old_data);
  const typename BlockWord<Word>::type* after = words_of<Word>(new_data);
  typename BlockWord<Word>::type* p = words_of<Word>(p_io);
  typename BlockWord<Word>::type* q = q_io != nullptr ? words_of<Word>(q_io) : nullptr;
  const std::uint8_t coefficient = gf_exp2(t, static_cast<unsigned>(k));
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    const Word delta = before[i] ^ after[i];
    p[i] ^= delta;
    if (q != nullptr) q[i] ^= gf_mul_const(delta, coefficient);
  }
}

template <class Word>
VORNA_ENGINE_INLINE void copy_block(const std::uint8_t* from, std::uint8_t* to, WordRange r) {
  const typename BlockWord<Word>::type* src = words_of<Word>(from);
  typename BlockWord<Word>::type* dst = words_of<Word>(to);
  for (std::size_t i = r.first; i < r.end; i += r.step) dst[i] = src[i];
}

// ---- Rebuilds. `row` holds d + 1 (RAID-5) or d + 2 (RAID-6) blocks: the data
// blocks by place, then P at index d, then Q at index d + 1. The lost blocks'
// buffers receive their content; the others are read only.

inline constexpr int kNoBlock = -1;

// RAID-5, or a RAID-6 row missing one data block and Q (after which Q is
// regenerated): the lost block is the XOR of the row's other d blocks.
template <class Word>
VORNA_ENGINE_INLINE void rebuild_from_p(std::uint8_t* const* row, int d, int lost, WordRange r) {
  const std::uint8_t* others[kMaxRowMembers];
  int n = 0;
  for (int k = 0; k <= d; ++k) {
    if (k != lost) others[n++] = row[k];
  }
  xor_blocks<Word>(others, n, row[lost], r);
}

// Data block x from Q: D_x = (Q ^ Q without x) * 2^-x.
template <class Word>
VORNA_ENGINE_INLINE void rebuild_data_from_q(const GfTables& t, std::uint8_t* const* row, int d, int x,
                                  WordRange r) {
  gen_q<Word>(row, d, x, row[x], r);
  const typename BlockWord<Word>::type* q = words_of<Word>(row[d + 1]);
  typename BlockWord<Word>::type* out = words_of<Word>(row[x]);
  const std::uint8_t inverse = gf_inv(t, gf_exp2(t, static_cast<unsigned>(x)));
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    out[i] = gf_mul_const(out[i] ^ q[i], inverse);
  }
}

// Data blocks x < y from P and Q. With Pxy = P ^ (P without x, y) = D_x ^ D_y
// and Qxy = Q ^ (Q without x, y) = 2^x D_x ^ 2^y D_y:
//   D_x = a * Pxy ^ b * Qxy, a = 2^(y-x) / (2^(y-x) ^ 1), b = 2^-x / (2^(y-x) ^ 1),
//   D_y = Pxy ^ D_x.
template <class Word>
VORNA_ENGINE_INLINE void rebuild_two_data(const GfTables& t, std::uint8_t* const* row, int d, int x, int y,
                               WordRange r) {
  // Partial syndromes land in the lost blocks' own buffers: P without x, y in
  // D_y's, Q without x, y in D_x's.
  const std::uint8_t* others[kMaxRowMembers];
  int n = 0;
  for (int k = 0; k < d; ++k) {
    if (k != x && k != y) others[n++] = row[k];
  }
  others[n++] = row[d];  // P: the XOR of the survivors and P is Pxy
  xor_blocks<Word>(others, n, row[y], r);
  const std::uint8_t exp_y_minus_x = gf_exp2(t, static_cast<unsigned>(y - x));
  const std::uint8_t denominator = exp_y_minus_x ^ 1u;
  const std::uint8_t a = gf_div(t, exp_y_minus_x, denominator);
  const std::uint8_t b = gf_div(t, gf_inv(t, gf_exp2(t, static_cast<unsigned>(x))), denominator);
  const std::uint8_t exp_y = gf_exp2(t, static_cast<unsigned>(y));

  // Skipping x only, the sum takes in 2^y * Pxy from D_y's buffer; the loop
  // cancels that term.
  gen_q<Word>(row, d, x, row[x], r);
  const typename BlockWord<Word>::type* q = words_of<Word>(row[d + 1]);
  typename BlockWord<Word>::type* dx = words_of<Word>(row[x]);
  typename BlockWord<Word>::type* dy = words_of<Word>(row[y]);
  for (std::size_t i = r.first; i < r.end; i += r.step) {
    const Word pxy = dy[i];
    const Word qxy = dx[i] ^ gf_mul_const(pxy, exp_y) ^ q[i];
    const Word value_x = gf_mul_const(pxy, a) ^ gf_mul_const(qxy, b);
    dx[i] = value_x;
    dy[i] = pxy ^ value_x;
  }
}

// Any one or two lost blocks of a RAID-6 row (`lost_b` = kNoBlock for one).
template <class Word>
VORNA_ENGINE_INLINE void rebuild_raid6(const GfTables& t, std::uint8_t* const* row, int d, int lost_a,
                            int lost_b, WordRange r) {
  int x = lost_a;
  int y = lost_b;
  if (y != kNoBlock && y < x) {
    x = lost_b;
    y = lost_a;
  }
  const int p = d;
  const int q = d + 1;
  if (y == kNoBlock) {
    if (x == q) {
      gen_q<Word>(row, d, kNoBlock, row[q], r);
    } else {
      rebuild_from_p<Word>(row, d, x, r);  // a data block, or P itself
    }
  } else if (x == p && y == q) {
    gen_pq<Word>(row, d, row[p], row[q], r);
  } else if (y == q) {
    rebuild_from_p<Word>(row, d, x, r);
    gen_q<Word>(row, d, kNoBlock, row[q], r);
  } else if (y == p) {
    rebuild_data_from_q<Word>(t, row, d, x, r);
    rebuild_from_p<Word>(row, d, p, r);
  } else {
    rebuild_two_data<Word>(t, row, d, x, y, r);
  }
}

// ---- Locating a bad block of a RAID-6 row.

// What the syndromes of a row say.
inline constexpr int kRowConsistent = -2;  // both are zero
// kNoBlock: no single block explains them (more than one is wrong)

// The one place of a RAID-6 row whose block alone explains its syndromes
// sp = P ^ P' and sq = Q ^ Q' (P', Q' computed from the stored data): P when
// only sp is non-zero (d), Q when only sq is (d + 1), data place z when
// sq = 2^z * sp at every byte. A data block changed by e gives sp = e and
// sq = 2^z * e, so where e is non-zero z = log(sq) - log(sp). Every byte is
// looked at (a lane that runs it gets the whole block's answer).
VORNA_HD inline int locate_bad_place(const GfTables& t, const std::uint8_t* sp, const std::uint8_t* sq,
                                     std::size_t bytes, int d) {
  int found = kRowConsistent;
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::uint8_t a = sp[i];
    const std::uint8_t b = sq[i];
    if (a == 0 && b == 0) continue;
    int here = kNoBlock;
    if (a == 0) {
      here = d + 1;
    } else if (b == 0) {
      here = d;
    } else {
      const int z = (static_cast<int>(t.log[b]) - static_cast<int>(t.log[a]) + kGfOrder) % kGfOrder;
      if (z < d) here = z;
    }
    if (here == kNoBlock || (found != kRowConsistent && found != here)) return kNoBlock;
    found = here;
  }
  return found;
}

}  // namespace vorna::engine

#if !defined(__CUDACC__)
#pragma GCC diagnostic pop
#endif
