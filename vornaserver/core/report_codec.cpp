#include "vornaserver/core/report_codec.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <new>

#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// windowBits 15 plus 16: a gzip header and trailer around the deflate data.
constexpr int kGzipWindowBits = 31;
constexpr int kMemLevel = 8;

std::uint64_t xorshift64(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

bool try_resize(std::string& s, std::size_t size) {
  // The standard string reports exhaustion by exception; the report code
  // turns it into a result here, in one place.
  try {
    s.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

int gzip_compress(const void* data, std::size_t length, int level, std::string& out) {
  if (length > kGzipMaxInput) {
    spdlog::error("size may use more memory than intended when decompressing");
    return -os::kE2BIG;
  }
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    spdlog::error("deflate init failed");
    return -os::kEINVAL;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream.avail_in = static_cast<uInt>(length);

  const std::size_t start = out.size();
  const std::size_t step = length / 2 + 1024;
  int result = 0;
  int z = Z_OK;
  // Each pass offers one more step of output; deflate is called again only
  // while it filled all the space it was given.
  do {
    const std::size_t produced = out.size();
    if (!try_resize(out, produced + step)) {
      result = -os::kENOMEM;
      break;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(step);
    z = deflate(&stream, Z_FINISH);
    out.resize(produced + (step - stream.avail_out));
    if (z == Z_STREAM_ERROR) result = -os::kEIO;
  } while (result == 0 && stream.avail_out == 0 && z != Z_STREAM_END);
  if (result == 0 && z != Z_STREAM_END) result = -os::kEIO;
  deflateEnd(&stream);
  if (result != 0) out.resize(start);
  return result;
}

void xorshift_scramble(void* buffer, std::size_t length, std::uint64_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint64_t x = seed;
  const std::size_t words = length / 8;
  for (std::size_t i = 0; i < words; ++i) {
    x = xorshift64(x);
    std::uint8_t* word = bytes + 8 * i;
    for (int b = 0; b < 8; ++b) word[b] ^= static_cast<std::uint8_t>(x >> (8 * b));
  }
  x = xorshift64(x);
  const std::size_t tail = length % 8;
  std::uint8_t* rest = bytes + (length - tail);
  for (std::size_t j = 0; j < tail; ++j) rest[j] ^= static_cast<std::uint8_t>(x >> (56 - 8 * j));
}

}  // namespace vorna
