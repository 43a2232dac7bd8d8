/*
 * Derives a drive challenge from a password and salt with PBKDF2 over HMAC-SHA1 through OpenSSL.
 * The vector overload makes room in the output and forwards to the pointer overload. That overload
 * checks every pointer and length before its one library call, and wipes the output when the call
 * fails.
 */
#include "vornaserver/sed/opal_pwd_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "vornaserver/platform/os/error_codes.h"

namespace vorna::opal {
namespace {

constexpr std::size_t kMinOutput = 32;

// OpenSSL takes these lengths as int, so a value above INT_MAX would turn negative in the casts
// below.
bool fits_int(std::uint32_t n) { return n <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

int COpalPwdHash_Win32::HashPassword(const std::vector<Byte>& password, std::uint32_t iterations,
                                     const std::vector<Byte>& salt,
                                     std::vector<Byte>& output) const {
  // The buffer only grows: a 64-byte output stays 64 bytes and receives 64 derived bytes.
  if (output.size() < kMinOutput) output.resize(kMinOutput);
  return HashPassword(password.data(), static_cast<std::uint32_t>(password.size()), iterations,
                      salt.data(), static_cast<std::uint32_t>(salt.size()), output.data(),
                      static_cast<std::uint32_t>(output.size()));
}

int COpalPwdHash_Win32::HashPassword(const Byte* password, std::uint32_t password_length,
                                     std::uint32_t iterations, const Byte* salt,
                                     std::uint32_t salt_length, Byte* output,
                                     std::uint32_t output_length) const {
  if (iterations == 0) return os::kFailed;
  if (output_length == 0) return 0;
  if (output == nullptr) return os::kFailed;
  // A null pointer passes only with a zero length.
  if ((password == nullptr && password_length != 0) || (salt == nullptr && salt_length != 0) ||
      !fits_int(password_length) || !fits_int(salt_length) || !fits_int(output_length) ||
      !fits_int(iterations)) {
    return os::kFailed;
  }
  // Gives OpenSSL a non-null address when the password or salt is null with a zero length.
  const Byte empty = 0;
  const int ok = PKCS5_PBKDF2_HMAC_SHA1(
      reinterpret_cast<const char*>(password != nullptr ? password : &empty),
      static_cast<int>(password_length), salt != nullptr ? salt : &empty,
      static_cast<int>(salt_length), static_cast<int>(iterations), static_cast<int>(output_length),
      output);
  if (ok != 1) {
    // Wipes whatever the failed call may have written.
    OPENSSL_cleanse(output, output_length);
    return os::kFailed;
  }
  return 0;
}

}  // namespace vorna::opal
