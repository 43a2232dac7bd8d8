// The password hash: RFC 6070's PBKDF2-HMAC-SHA1 vectors, the 32-byte
// challenge length, and the refused arguments.
#include "vornaserver/sed/opal_pwd_hash.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/sed/opal_bytes.h"

namespace vorna::opal {
namespace {

std::vector<Byte> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Runs the pointer form with `c` iterations into `length` bytes. A nonzero return is reported as a
// test failure, but the output is still returned.
std::vector<Byte> derive(const std::string& password, const std::string& salt, std::uint32_t c,
                         std::size_t length) {
  std::vector<Byte> out(length, 0);
  EXPECT_EQ(COpalPwdHash_Win32().HashPassword(
                reinterpret_cast<const Byte*>(password.data()), static_cast<std::uint32_t>(password.size()), c,
                reinterpret_cast<const Byte*>(salt.data()), static_cast<std::uint32_t>(salt.size()),
                out.data(), static_cast<std::uint32_t>(out.size())),
            0);
  return out;
}

// The output length comes from each expected value: 20, 25 or 16 bytes. The last case asks for 32,
// whose first 20 bytes equal the third case.
TEST(OpalPwdHash, Rfc6070Vectors) {
  using namespace std::string_literals;
  struct Case {
    std::string password, salt;
    std::uint32_t c;
    const char* expected;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
      // The challenge length: the first block and 12 bytes of the second.
      {"password", "salt", 4096,
       "4b26e5f19ecd8cad1b1bff6b7839d8b12183b6332e463f6c4cd79401085b03db"},
  };
  for (const auto& c : cases) {
    const auto expected = test::hex(c.expected);
    EXPECT_EQ(derive(c.password, c.salt, c.c, expected.size()), expected) << c.expected;
  }
}

// A 65-byte password is longer than SHA-1's 64-byte HMAC block, so HMAC hashes it first. The
// result must equal deriving from its 20-byte digest.
TEST(OpalPwdHash, PasswordLongerThanABlockHashesAsItsDigest) {
  const std::string long_password(65, 'k');
  std::array<Byte, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const Byte*>(long_password.data()), long_password.size(), digest.data());
  EXPECT_EQ(derive(long_password, "salt", 3, 32),
            derive(std::string(digest.begin(), digest.end()), "salt", 3, 32));
}

TEST(OpalPwdHash, RefusedArguments) {
  const COpalPwdHash_Win32 hasher;
  const Byte pw[] = {'p'};
  std::array<Byte, 4> out{1, 2, 3, 4};
  // An output length of 0 succeeds without writing. Zero iterations, or a null output with a
  // nonzero length, return -1.
  EXPECT_EQ(hasher.HashPassword(pw, 1, 1, pw, 1, out.data(), 0), 0);  // nothing asked, nothing written
  EXPECT_EQ(out, (std::array<Byte, 4>{1, 2, 3, 4}));
  EXPECT_EQ(hasher.HashPassword(pw, 1, 0, pw, 1, out.data(), 4), -1);
  EXPECT_EQ(hasher.HashPassword(pw, 1, 1, pw, 1, nullptr, 4), -1);

  // The vector form hashes into at least 32 bytes.
  std::vector<Byte> v;
  // An empty output vector is filled with 32 bytes that match the pointer form's result.
  EXPECT_EQ(hasher.HashPassword(bytes("password"), 4096, bytes("salt"), v), 0);
  EXPECT_EQ(v, derive("password", "salt", 4096, 32));
}

}  // namespace
}  // namespace vorna::opal
