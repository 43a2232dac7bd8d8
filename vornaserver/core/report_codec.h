// The two encodings of a diagnostic report: gzip (through zlib) and the
// xorshift64 scramble laid over the gzip stream.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorna {

// Inputs above this size are refused: decompressing them could take more
// memory than intended.
inline constexpr std::size_t kGzipMaxInput = 2000000000;

// Compresses `length` bytes at `data` into one gzip stream (header and
// trailer) at `level` (-1: zlib's default) and appends it to `out`.
// 0, -E2BIG for an input above kGzipMaxInput ("size may use more memory than
// intended when decompressing"), -EINVAL when zlib cannot start ("deflate
// init failed"), -ENOMEM when the output cannot grow, -EIO when zlib fails
// in the stream; a failure leaves `out` as it was.
int gzip_compress(const void* data, std::size_t length, int level, std::string& out);

// Scrambles `length` bytes in place with the xorshift64 (13, 7, 17) key
// stream started at `seed`: each whole little-endian 64-bit word is XORed
// with the next output; one more output covers the tail bytes, its most
// significant byte first. Applying it again with the same seed restores the
// bytes.
void xorshift_scramble(void* buffer, std::size_t length, std::uint64_t seed);

// Grows or shrinks `s` to `size`; false (and `s` unchanged) when memory runs out.
bool try_resize(std::string& s, std::size_t size);

}  // namespace vorna
