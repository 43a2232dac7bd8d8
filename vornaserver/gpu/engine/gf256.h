// Arithmetic in GF(2^8) for the RAID-6 Q syndrome, over the field polynomial
// x^8 + x^4 + x^3 + x^2 + 1 (0x11d) with generator 2.
//
// Scalar products go through a power table and a logarithm table. The
// tables are laid out as the device globals glb_gf8pow2_tbl (512 u32) and
// glb_gf8log2_tbl (256 u32) hold them, so the GPU fills its globals with
// gf_fill_tables and the host uses one constant copy. The power table runs
// over two periods, so a sum of two logarithms indexes it unreduced.
//
// Whole blocks are multiplied word-wise, many bytes at a time, with the same
// shift-and-XOR rule on every word type: a 64-bit integer on the GPU, a
// compiler vector on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vornaserver/gpu/shared/device_compat.h"

// The word loops are built into each CPU entry point once per vector width
// (parity_cpu.cpp), which only a forced inline achieves.
#if defined(__CUDACC__)
#define VORNA_ENGINE_INLINE VORNA_HD inline
#else
#define VORNA_ENGINE_INLINE inline __attribute__((always_inline))
#endif

namespace vorna::engine {

inline constexpr std::uint32_t kGfPolynomial = 0x11d;
inline constexpr int kGfPowEntries = 512;  // 2048 bytes, as glb_gf8pow2_tbl
inline constexpr int kGfLogEntries = 256;  // 1024 bytes, as glb_gf8log2_tbl
inline constexpr int kGfOrder = 255;       // the multiplicative group's order

// pow[i] = 2^i; log[x] = i with 2^i = x, for x != 0 (log[0] is 0 and never read).
VORNA_HD constexpr void gf_fill_tables(std::uint32_t* pow, std::uint32_t* log) {
  std::uint32_t x = 1;
  for (int i = 0; i < kGfPowEntries; ++i) {
    pow[i] = x;
    if (i < kGfOrder) log[x] = static_cast<std::uint32_t>(i);
    x <<= 1;
    if (x & 0x100u) x ^= kGfPolynomial;
  }
  log[0] = 0;
}

// A view of the two tables: the device globals on the GPU, host_gf_tables() on the CPU.
struct GfTables {
  const std::uint32_t* pow;
  const std::uint32_t* log;
};

struct GfTableStorage {
  std::uint32_t pow[kGfPowEntries];
  std::uint32_t log[kGfLogEntries];
};

constexpr GfTableStorage make_gf_tables() {
  GfTableStorage t{};
  gf_fill_tables(t.pow, t.log);
  return t;
}

#if !defined(__CUDA_ARCH__)
inline constexpr GfTableStorage kHostGfTables = make_gf_tables();
inline GfTables host_gf_tables() { return GfTables{kHostGfTables.pow, kHostGfTables.log}; }
#endif

VORNA_HD inline std::uint8_t gf_mul(const GfTables& t, std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return static_cast<std::uint8_t>(t.pow[t.log[a] + t.log[b]]);
}

// b must not be 0.
VORNA_HD inline std::uint8_t gf_div(const GfTables& t, std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(t.pow[t.log[a] + kGfOrder - t.log[b]]);
}

// a must not be 0.
VORNA_HD inline std::uint8_t gf_inv(const GfTables& t, std::uint8_t a) {
  return static_cast<std::uint8_t>(t.pow[kGfOrder - t.log[a]]);
}

// 2^i for any i >= 0.
VORNA_HD inline std::uint8_t gf_exp2(const GfTables& t, unsigned i) {
  return static_cast<std::uint8_t>(t.pow[i % kGfOrder]);
}

// ---- Word-wise products: every byte lane of a word multiplied at once.

VORNA_ENGINE_INLINE std::uint64_t gf_mul2(std::uint64_t v) {
  const std::uint64_t high = v & 0x8080808080808080ull;
  return ((v & 0x7f7f7f7f7f7f7f7full) << 1) ^ ((high >> 7) * (kGfPolynomial & 0xffu));
}

VORNA_ENGINE_INLINE std::uint32_t gf_mul2(std::uint32_t v) {
  const std::uint32_t high = v & 0x80808080u;
  return ((v & 0x7f7f7f7fu) << 1) ^ ((high >> 7) * (kGfPolynomial & 0xffu));
}

#if !defined(__CUDACC__)
// The vector word is passed between inlined functions only: its calling
// convention across builds for different vector units never matters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The CPU's word: 64 bytes the compiler maps onto the widest vector registers
// the code is built for.
typedef std::uint8_t GfVector __attribute__((vector_size(64)));
typedef std::int8_t GfSignedVector __attribute__((vector_size(64)));

VORNA_ENGINE_INLINE GfVector gf_mul2(GfVector v) {
  // A lane whose top bit is set reduces by the polynomial's low byte.
  const GfVector reduce = reinterpret_cast<GfVector>(reinterpret_cast<GfSignedVector>(v) < 0) &
                          static_cast<std::uint8_t>(kGfPolynomial & 0xffu);
  return (v + v) ^ reduce;
}
#endif

// c * v in every byte lane: the sum of the doublings of v that c's bits select.
template <class Word>
VORNA_ENGINE_INLINE Word gf_mul_const(Word v, std::uint8_t c) {
  Word product{};
  for (; c != 0; c >>= 1) {
    if (c & 1u) product ^= v;
    v = gf_mul2(v);
  }
  return product;
}
#if !defined(__CUDACC__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorna::engine
