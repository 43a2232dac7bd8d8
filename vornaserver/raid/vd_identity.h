// The identity a virtual drive's namespace carries: the NQN and serial the
// configuration composes when the drive is added, and the EUI-64 and
// namespace GUID derived from that serial when the drive is started.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The NQN of every new virtual drive starts with this (26 characters), then
// the model text and the serial text. A drive keeps the NQN it was stored
// with: those made under an earlier prefix keep theirs.
inline constexpr char kVdNqnPrefix[] = "nqn.2020-05.com.vornaraid:";
static_assert(sizeof(kVdNqnPrefix) - 1 == 26);
inline constexpr char kVdModel[] = "SER0001";
inline constexpr char kVdFirmware[] = "0.01";

// The company identifier at the head of every EUI-64 (locally administered).
inline constexpr std::array<std::uint8_t, 3> kVdCompanyId{0x0A, 0x5E, 0x71};
// The fixed head of every namespace GUID.
inline constexpr std::array<std::uint8_t, 5> kVdNguidHead{0x00, 0xAB, 0xCD, 0xEF, 0x00};

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// The 16 upper-case hexadecimal digits of the FNV-1a hash of the decimal mode,
// the member GUIDs in member order, the decimal drive id and the decimal size
// in blocks, written without separators.
std::string build_vd_nqn_suffix(std::int32_t mode, const std::vector<std::string>& member_guids,
                                std::int32_t vd_id, std::uint64_t blocks);

struct VdIdentifiers {
  std::array<std::uint8_t, 8> eui64{};
  std::array<std::uint8_t, 16> nguid{};
};

// The identifiers of the serial read as a 64-bit hexadecimal number: the
// EUI-64 is the company identifier and the number's low 40 bits; the namespace
// GUID is the fixed head, the number's bits 63 to 40 and the EUI-64. Nothing
// for a serial that is empty, longer than 16 digits or not hexadecimal.
std::optional<VdIdentifiers> vd_identifiers(std::string_view serial);

}  // namespace vorna
