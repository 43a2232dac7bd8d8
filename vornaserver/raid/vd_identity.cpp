/*
 * Derives a virtual drive's identity values. An FNV-1a hash of the group's mode, member GUIDs,
 * drive id and size, written in hex, forms the NQN suffix. vd_identifiers parses the hexadecimal
 * serial into one 64-bit number whose bits fill the EUI-64 and the namespace GUID after fixed head
 * bytes.
 */
#include "vornaserver/raid/vd_identity.h"

#include <fmt/format.h>

#include <cctype>

namespace vorna {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::size_t kMaxSerialDigits = 16;

constexpr int kNotHex = -1;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Casting to unsigned char first keeps tolower defined for bytes above 127; upper- and
  // lower-case digits both count.
  const int lower = std::tolower(static_cast<unsigned char>(c));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return kNotHex;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::string build_vd_nqn_suffix(std::int32_t mode, const std::vector<std::string>& member_guids,
                                std::int32_t vd_id, std::uint64_t blocks) {
  std::string text = std::to_string(mode);
  for (const auto& guid : member_guids) text += guid;
  text += std::to_string(vd_id);
  text += std::to_string(blocks);
  // The hash is zero-padded to exactly 16 upper-case digits.
  return fmt::format("{:016X}", fnv1a_64(text));
}

std::optional<VdIdentifiers> vd_identifiers(std::string_view serial) {
  // At most 16 hex digits fit in 64 bits, so the shift in the loop never pushes a digit out.
  if (serial.empty() || serial.size() > kMaxSerialDigits) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : serial) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(digit);
  }
  VdIdentifiers ids;
  for (std::size_t i = 0; i < kVdCompanyId.size(); ++i) ids.eui64[i] = kVdCompanyId[i];
  // i = 0 takes bits 39..32 and i = 4 takes bits 7..0, so eui64[3..7] hold the low 40 bits, most
  // significant first; serial "1" leaves only eui64[7] = 1 of them nonzero.
  for (int i = 0; i < 5; ++i) ids.eui64[3 + i] = static_cast<std::uint8_t>(v >> (32 - 8 * i));
  for (std::size_t i = 0; i < kVdNguidHead.size(); ++i) ids.nguid[i] = kVdNguidHead[i];
  // nguid[5..7] get bits 63..40, and with the EUI-64 copied after them the GUID carries the whole
  // number.
  for (int i = 0; i < 3; ++i) ids.nguid[5 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  for (std::size_t i = 0; i < ids.eui64.size(); ++i) ids.nguid[8 + i] = ids.eui64[i];
  return ids;
}

}  // namespace vorna
