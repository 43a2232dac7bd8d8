// Slow, obvious references the engine's GF(2^8) and parity code is checked
// against: a bit-by-bit product and a schoolbook Q.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorna::engine::testing {

// Shift-and-add: x holds a times 2^bit, each set bit of b xors it into the product, and a carry
// out of bit 8 is folded back with 0x11d. For a = 0x80, b = 2, x becomes 0x100, reduces to 0x1d,
// and bit 1 adds it.
inline std::uint8_t naive_mul(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    if (x & 0x100u) x ^= 0x11du;
  }
  return static_cast<std::uint8_t>(product);
}

// Built from k doublings of 1, so naive_pow2(8) is 0x1d.
inline std::uint8_t naive_pow2(unsigned k) {
  std::uint8_t v = 1;
  for (unsigned i = 0; i < k; ++i) v = naive_mul(v, 2);
  return v;
}

using Block = std::vector<std::uint8_t>;

// Needs at least one block, and every block at least as long as the first.
inline Block naive_p(const std::vector<Block>& data) {
  Block p(data[0].size(), 0);
  for (const Block& d : data) {
    for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= d[i];
  }
  return p;
}

inline Block naive_q(const std::vector<Block>& data) {
  Block q(data[0].size(), 0);
  for (std::size_t k = 0; k < data.size(); ++k) {
    const std::uint8_t g = naive_pow2(static_cast<unsigned>(k));
    for (std::size_t i = 0; i < q.size(); ++i) q[i] ^= naive_mul(g, data[k][i]);
  }
  return q;
}

}  // namespace vorna::engine::testing
