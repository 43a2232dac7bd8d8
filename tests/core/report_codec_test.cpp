// The gzip and scramble layers of the diagnostic report.
#include "vornaserver/core/report_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/core/gunzip.h"

namespace vorna {
namespace {

// The first two outputs of xorshift64 (13, 7, 17) from state 1, computed
// apart from the code under test.
constexpr std::uint64_t kX1 = 0x0000'0000'4082'2041ull;
constexpr std::uint64_t kX2 = 0x1000'4106'0C01'1441ull;

std::vector<std::uint8_t> le(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int b = 0; b < 8; ++b) out[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
  return out;
}
std::vector<std::uint8_t> top_bytes(std::uint64_t v, int n) {
  std::vector<std::uint8_t> out;
  for (int j = 0; j < n; ++j) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * j)));
  return out;
}
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::uint8_t> scrambled_zeros(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n, 0);
  xorshift_scramble(v.data(), v.size(), seed);
  return v;
}

TEST(XorshiftScramble, IsTheKeyStreamWordByWordThenTheTailMostSignificantFirst) {
  EXPECT_EQ(scrambled_zeros(16, 1), cat(le(kX1), le(kX2)));
  EXPECT_EQ(scrambled_zeros(11, 1), cat(le(kX1), top_bytes(kX2, 3)));
  EXPECT_EQ(scrambled_zeros(3, 1), top_bytes(kX1, 3));
}

TEST(XorshiftScramble, TwiceWithTheSameSeedRestoresAnyLength) {
  std::mt19937_64 random(42);
  for (std::size_t n = 0; n <= 33; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    auto copy = data;
    const std::uint64_t seed = random();
    xorshift_scramble(copy.data(), n, seed);
    if (n >= 8) {
      EXPECT_NE(copy, data) << n;
    }
    xorshift_scramble(copy.data(), n, seed);
    EXPECT_EQ(copy, data) << n;
  }
}

TEST(GzipCompress, GivesOneGzipStreamOfTheInput) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + (i * 7919) % 26);
  std::string out = "keep";
  ASSERT_EQ(gzip_compress(input.data(), input.size(), -1, out), 0);
  ASSERT_EQ(out.substr(0, 4), "keep");  // appended after what was there
  const std::string stream = out.substr(4);
  EXPECT_EQ(static_cast<std::uint8_t>(stream[0]), 0x1f);  // the gzip magic
  EXPECT_EQ(static_cast<std::uint8_t>(stream[1]), 0x8b);
  EXPECT_EQ(test::gunzip(stream), input);

  // Incompressible input needs more than one step of output.
  std::mt19937 random(7);
  std::string noise(100000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string packed;
  ASSERT_EQ(gzip_compress(noise.data(), noise.size(), 9, packed), 0);
  EXPECT_GT(packed.size(), noise.size() / 2 + 1024);
  EXPECT_EQ(test::gunzip(packed), noise);

  std::string empty;
  ASSERT_EQ(gzip_compress("", 0, -1, empty), 0);
  EXPECT_EQ(test::gunzip(empty), "");
}

TEST(GzipCompress, RefusesWhatItCannotDoAndLeavesTheOutputAlone) {
  std::string out = "before";
  const char byte = 0;
  // The size is refused before a byte is read.
  EXPECT_EQ(gzip_compress(&byte, kGzipMaxInput + 1, -1, out), -7);
  EXPECT_EQ(gzip_compress(&byte, 1, 42, out), -22);  // no such level: zlib does not start
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace vorna
