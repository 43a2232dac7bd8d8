#include "vornaserver/gpu/engine/parity_cpu.h"

#include <immintrin.h>

#include <cstring>

#include "vornaserver/gpu/engine/parity.h"
#include "vornaserver/gpu/engine/thread_sanitizer.h"

// The vector word passes by value between inlined functions only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorna::engine {
namespace {

static_assert(sizeof(GfVector) == kCpuWordBytes);

WordRange cpu_range(std::size_t bytes) { return whole_block(bytes, sizeof(GfVector)); }

}  // namespace

// One clone per vector width; the loader picks the widest the CPU runs.
// Under ThreadSanitizer the loader would run the instrumented chooser before
// the sanitizer's runtime exists and crash, so that build keeps one version.
#if VORNA_THREAD_SANITIZER
#define VORNA_CPU_CLONES
#else
#define VORNA_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

VORNA_CPU_CLONES
void cpu_gen_pq(const std::uint8_t* const* data, int d, std::uint8_t* p, std::uint8_t* q,
                std::size_t bytes) {
  gen_pq<GfVector>(data, d, p, q, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_xor_blocks(const std::uint8_t* const* blocks, int count, std::uint8_t* out,
                    std::size_t bytes) {
  xor_blocks<GfVector>(blocks, count, out, cpu_range(bytes));
}

VORNA_CPU_CLONES
static void rebuild_raid6_clones(std::uint8_t* const* row, int d, int lost_a, int lost_b, std::size_t bytes) {
  rebuild_raid6<GfVector>(host_gf_tables(), row, d, lost_a, lost_b, cpu_range(bytes));
}

namespace {

// Two lost data blocks x < y in one pass over the row: Pxy (the XOR of P
// and the surviving data) and Qxy (Q and Horner's sum over the surviving
// data) a vector at a time, then D_x = a * Pxy ^ b * Qxy and D_y = Pxy ^ D_x
// (the constants as in rebuild_two_data). The two products go through
// nibble tables, 16 products for the low half of a byte and 16 for the high
// half, looked up by the CPU's byte shuffle.
struct TwoData {
  // Byte pointers: a GfVector pointer would promise the compiler an
  // alignment the blocks need not have.
  const std::uint8_t* src[kMaxRowMembers];  // data by place, null for x and y
  const std::uint8_t* p;
  const std::uint8_t* q;
  std::uint8_t* dx;
  std::uint8_t* dy;
  int d;
  std::size_t vectors;
  alignas(16) std::uint8_t a_low[16], a_high[16], b_low[16], b_high[16];
};

TwoData two_data_setup(std::uint8_t* const* row, int d, int x, int y, std::size_t bytes) {
  const GfTables t = host_gf_tables();
  TwoData w{};
  for (int k = 0; k < d; ++k) w.src[k] = k == x || k == y ? nullptr : row[k];
  w.p = row[d];
  w.q = row[d + 1];
  w.dx = row[x];
  w.dy = row[y];
  w.d = d;
  w.vectors = bytes / sizeof(GfVector);
  const std::uint8_t exp_y_minus_x = gf_exp2(t, static_cast<unsigned>(y - x));
  const std::uint8_t denominator = exp_y_minus_x ^ 1u;
  const std::uint8_t a = gf_div(t, exp_y_minus_x, denominator);
  const std::uint8_t b = gf_div(t, gf_inv(t, gf_exp2(t, static_cast<unsigned>(x))), denominator);
  for (int i = 0; i < 16; ++i) {
    const auto low = static_cast<std::uint8_t>(i);
    const auto high = static_cast<std::uint8_t>(i << 4);
    w.a_low[i] = gf_mul(t, a, low);
    w.a_high[i] = gf_mul(t, a, high);
    w.b_low[i] = gf_mul(t, b, low);
    w.b_high[i] = gf_mul(t, b, high);
  }
  return w;
}

// The blocks need not be aligned to a vector: loads and stores go through
// memcpy, which the compiler turns into unaligned moves.
VORNA_ENGINE_INLINE GfVector load_vector(const std::uint8_t* at) {
  GfVector v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Pxy and Qxy of vector i.
VORNA_ENGINE_INLINE void two_data_syndromes(const TwoData& w, std::size_t i, GfVector* pxy, GfVector* qxy) {
  const std::size_t at = i * sizeof(GfVector);
  GfVector p = load_vector(w.p + at);
  GfVector q{};
  for (int k = w.d - 1; k >= 0; --k) {
    q = gf_mul2(q);
    if (w.src[k] != nullptr) {
      const GfVector v = load_vector(w.src[k] + at);
      q ^= v;
      p ^= v;
    }
  }
  *pxy = p;
  *qxy = q ^ load_vector(w.q + at);
}

__attribute__((target("avx512bw"))) void two_data_avx512(const TwoData& w) {
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i a_low = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(w.a_low)));
  const __m512i a_high = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(w.a_high)));
  const __m512i b_low = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(w.b_low)));
  const __m512i b_high = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(w.b_high)));
  for (std::size_t i = 0; i < w.vectors; ++i) {
    GfVector pv;
    GfVector qv;
    two_data_syndromes(w, i, &pv, &qv);
    __m512i p;
    __m512i q;
    std::memcpy(&p, &pv, sizeof p);
    std::memcpy(&q, &qv, sizeof q);
    const __m512i ap = _mm512_xor_si512(_mm512_shuffle_epi8(a_low, _mm512_and_si512(p, nibble)),
                                        _mm512_shuffle_epi8(a_high, _mm512_and_si512(_mm512_srli_epi16(p, 4), nibble)));
    const __m512i bq = _mm512_xor_si512(_mm512_shuffle_epi8(b_low, _mm512_and_si512(q, nibble)),
                                        _mm512_shuffle_epi8(b_high, _mm512_and_si512(_mm512_srli_epi16(q, 4), nibble)));
    const __m512i x = _mm512_xor_si512(ap, bq);
    _mm512_storeu_si512(w.dx + i * sizeof(GfVector), x);
    _mm512_storeu_si512(w.dy + i * sizeof(GfVector), _mm512_xor_si512(p, x));
  }
}

__attribute__((target("avx2"))) void two_data_avx2(const TwoData& w) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i a_low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(w.a_low)));
  const __m256i a_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(w.a_high)));
  const __m256i b_low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(w.b_low)));
  const __m256i b_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(w.b_high)));
  for (std::size_t i = 0; i < w.vectors; ++i) {
    GfVector pv;
    GfVector qv;
    two_data_syndromes(w, i, &pv, &qv);
    __m256i p[2];
    __m256i q[2];
    std::memcpy(p, &pv, sizeof p);
    std::memcpy(q, &qv, sizeof q);
    for (int h = 0; h < 2; ++h) {
      const __m256i ap = _mm256_xor_si256(_mm256_shuffle_epi8(a_low, _mm256_and_si256(p[h], nibble)),
                                          _mm256_shuffle_epi8(a_high, _mm256_and_si256(_mm256_srli_epi16(p[h], 4), nibble)));
      const __m256i bq = _mm256_xor_si256(_mm256_shuffle_epi8(b_low, _mm256_and_si256(q[h], nibble)),
                                          _mm256_shuffle_epi8(b_high, _mm256_and_si256(_mm256_srli_epi16(q[h], 4), nibble)));
      const __m256i x = _mm256_xor_si256(ap, bq);
      _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(w.dx + i * sizeof(GfVector)) + h, x);
      _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(w.dy + i * sizeof(GfVector)) + h, _mm256_xor_si256(p[h], x));
    }
  }
}

}  // namespace

void cpu_rebuild_raid6(std::uint8_t* const* row, int d, int lost_a, int lost_b, std::size_t bytes) {
  const int x = lost_a < lost_b ? lost_a : lost_b;
  const int y = lost_a < lost_b ? lost_b : lost_a;
  // Two data blocks lost: the one case that multiplies by arbitrary constants.
  if (x != kNoBlock && y < d && x != y && d <= kMaxRowMembers) {
    static const int unit = [] {
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512bw") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    }();
    if (unit > 0) {
      const TwoData w = two_data_setup(row, d, x, y, bytes);
      if (unit == 2) {
        two_data_avx512(w);
      } else {
        two_data_avx2(w);
      }
      return;
    }
  }
  rebuild_raid6_clones(row, d, lost_a, lost_b, bytes);
}

VORNA_CPU_CLONES
void cpu_rebuild_raid5(std::uint8_t* const* row, int d, int lost, std::size_t bytes) {
  rebuild_from_p<GfVector>(row, d, lost, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_update_pq(const std::uint8_t* old_data, const std::uint8_t* new_data, int k,
                   std::uint8_t* p, std::uint8_t* q, std::size_t bytes) {
  update_pq<GfVector>(host_gf_tables(), old_data, new_data, k, p, q, cpu_range(bytes));
}

}  // namespace vorna::engine
