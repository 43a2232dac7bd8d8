// Password hashers: PBKDF2 (RFC 8018) with HMAC-SHA1 turns a drive key into
// the challenge presented to the drive.
#pragma once

#include <cstdint>
#include <vector>

#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Hashes into as many bytes as `output` holds, after making room for at
  // least 32. 0, or -1 on failure (the output is then not to be relied on).
  virtual int HashPassword(const std::vector<Byte>& password, std::uint32_t iterations,
                           const std::vector<Byte>& salt, std::vector<Byte>& output) const = 0;
  // 0 (at once for an output length of 0), or -1: no iterations, no output
  // buffer, or a failing derivation.
  virtual int HashPassword(const Byte* password, std::uint32_t password_length,
                           std::uint32_t iterations, const Byte* salt, std::uint32_t salt_length,
                           Byte* output, std::uint32_t output_length) const = 0;
};

// The derivation through the crypto library.
class COpalPwdHash_Win32 final : public COpalPwdHash {
 public:
  int HashPassword(const std::vector<Byte>& password, std::uint32_t iterations,
                   const std::vector<Byte>& salt, std::vector<Byte>& output) const override;
  int HashPassword(const Byte* password, std::uint32_t password_length, std::uint32_t iterations,
                   const Byte* salt, std::uint32_t salt_length, Byte* output,
                   std::uint32_t output_length) const override;
};

}  // namespace vorna::opal
