// Reading a gzip stream back, for the tests of what the server compresses.
#pragma once

#include <zlib.h>

#include <string>

namespace vorna::test {

// Inflates one whole gzip stream; empty on any error or trailing bytes.
inline std::string gunzip(const std::string& in) {
  z_stream s{};
  if (inflateInit2(&s, 31) != Z_OK) return {};
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::string chunk(1 << 20, '\0');
  int r = Z_OK;
  while (r == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(chunk.data());
    s.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - s.avail_out);
  }
  inflateEnd(&s);
  return r == Z_STREAM_END && s.avail_in == 0 ? out : std::string{};
}

}  // namespace vorna::test
