// How a drive key becomes the 32-byte HostChallenge: PBKDF2-HMAC-SHA1 with a
// fixed salt and iteration count. The drive's Admin1 credential is provisioned
// (outside the server) as the same derivation of the same key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

inline constexpr std::array<Byte, 20> kChallengeSalt = {
    0x56, 0x6f, 0x72, 0x6e, 0x61, 0x53, 0x45, 0x44, 0x2d, 0x73,
    0x61, 0x6c, 0x74, 0x3a, 0x1f, 0x8b, 0x3c, 0xd2, 0x47, 0x90};
inline constexpr std::uint32_t kChallengeIterations = 75000;
inline constexpr std::size_t kChallengeSize = 32;

}  // namespace vorna::opal
