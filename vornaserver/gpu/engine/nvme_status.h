// Command dword 12 of a read or write: force unit access.
inline constexpr std::uint32_t kNvmeForceUnitAccess = 1u << 30;

// The status field values the engine answers drive-group commands with
// (bits 15:1 of a completion's status word: status code, status code type,
// and do-not-retry at bit 14 of the field).
#pragma once

#include <cstdint>

namespace vorna::engine {

inline constexpr std::uint16_t kNvmeDoNotRetry = 1u << 14;
inline constexpr std::uint16_t kNvmeSuccess = 0x000;
inline constexpr std::uint16_t kNvmeInvalidOpcode = 0x001 | kNvmeDoNotRetry;
inline constexpr std::uint16_t kNvmeInvalidField = 0x002 | kNvmeDoNotRetry;
inline constexpr std::uint16_t kNvmeDataTransferError = 0x004;
inline constexpr std::uint16_t kNvmeInternalError = 0x006;
inline constexpr std::uint16_t kNvmeWriteProtected = 0x020 | kNvmeDoNotRetry;
inline constexpr std::uint16_t kNvmeLbaOutOfRange = 0x080 | kNvmeDoNotRetry;
// Media errors (status code type 2).
inline constexpr std::uint16_t kNvmeWriteFault = 0x280;
inline constexpr std::uint16_t kNvmeUnrecoveredReadError = 0x281;

}  // namespace vorna::engine
