// Reading a gzip stream back, for the tests of what the server compresses.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vorna::test {

// Inflates one whole gzip stream; empty on any error or trailing bytes. The
// output is sized up front from the stream's trailer (the length modulo
// 2^32) and inflated in place: the reports run to a hundred megabytes, and
// copying them chunk by chunk into a growing string was most of their tests'
// time under the sanitizers.
inline std::string gunzip(const std::string& in) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return {};
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::uint32_t trailer_size = 0;
  if (in.size() >= 4) {
    for (int b = 0; b < 4; ++b) {
      trailer_size |= std::uint32_t{static_cast<std::uint8_t>(in[in.size() - 4 + b])} << (8 * b);
    }
  }
  std::string out(std::max<std::size_t>(trailer_size, 1 << 16), '\0');
  int r = Z_OK;
  while (r == Z_OK) {
    if (s.total_out == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + s.total_out);
    s.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - s.total_out, 1u << 30));
    r = inflate(&s, Z_NO_FLUSH);
  }
  out.resize(s.total_out);
  inflateEnd(&s);
  if (r != Z_STREAM_END || s.avail_in != 0) return {};
  return out;
}

}  // namespace vorna::test
