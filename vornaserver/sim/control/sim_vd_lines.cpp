/*
 * Carries out vd-write and vd-read control lines against a virtual drive's disk in SimStorage.
 * apply_vd_line checks the six words and finds the disk named dg<n>vd<m>. It then moves the range
 * in pieces of at most 1 MiB. For each piece, fill_vd_pattern produces the expected bytes, which
 * are either written or compared against what the disk returns.
 */
#include "vornaserver/sim/control/sim_vd_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "vornaserver/sim/base/description_values.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kPiece = 1 << 20;  // bytes moved per transfer

// Scrambles a 64-bit value with an added constant, two xor-shift-multiply rounds and a final
// xor-shift, so neighbouring inputs give unrelated outputs.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Splits on spaces and tabs only.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

void fill_vd_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = offset + i;
    // Byte `at` is byte at % 8 of the word mixed from seed and at / 8, so each aligned 8-byte
    // group shares one word: at 13 takes word 1 shifted right by 40 bits.
    out[i] = static_cast<std::uint8_t>(mix(seed ^ mix(at / 8)) >> (8 * (at % 8)));
  }
}

std::optional<std::string> apply_vd_line(SimStorage& storage, std::string_view line) {
  const auto words = words_of(line);
  if (words.empty() || (words[0] != "vd-write" && words[0] != "vd-read")) return std::nullopt;
  const bool write = words[0] == "vd-write";
  if (words.size() != 6) {
    return fmt::format("a {} line reads: {} <dg id> <vd id> <byte offset> <bytes> <seed>", words[0],
                       words[0]);
  }
  const auto dg = parse_unsigned(words[1]);
  const auto vd = parse_unsigned(words[2]);
  const auto offset = parse_unsigned(words[3]);
  const auto length = parse_unsigned(words[4]);
  const auto seed = parse_unsigned(words[5]);
  // Group ids run 0 to 3 and drive ids fit 16 bits; an unparsable id gets the same message.
  if (!dg || !vd || *dg > 3 || *vd > 0xFFFF) return std::string("the drive is <dg id 0-3> <vd id>");
  if (!offset || !length || !seed) return std::string("offset, bytes and seed are numbers");
  if (*offset % kSector != 0 || *length % kSector != 0 || *length == 0) {
    return std::string("offset and bytes are whole 512-byte sectors, bytes not 0");
  }
  const auto disk = storage.disk(fmt::format("dg{}vd{}", *dg, *vd));
  if (!disk) return fmt::format("no virtual drive {} of group {}", *vd, *dg);
  // Compares length against size minus offset so no sum can overflow: an offset of 4096 with 8192
  // bytes on an 8192-byte drive is refused.
  if (*offset > disk->size() || *length > disk->size() - *offset) {
    return fmt::format("the range lies past the drive's end ({} bytes)", disk->size());
  }
  // Both buffers hold one piece; a 1.5 MiB range runs as 1 MiB, then 0.5 MiB through a shorter
  // span of the same buffers.
  std::vector<std::uint8_t> expected(std::min(*length, kPiece));
  std::vector<std::uint8_t> moved(expected.size());
  for (std::uint64_t done = 0; done < *length;) {
    const std::uint64_t n = std::min(*length - done, kPiece);
    const std::span<std::uint8_t> want(expected.data(), n);
    fill_vd_pattern(*seed, *offset + done, want);
    const auto r = write ? disk->transfer(true, *offset + done, want.data(), static_cast<DWord>(n))
                         : disk->transfer(false, *offset + done, moved.data(), static_cast<DWord>(n));
    if (r.error != os::err::kSuccess || r.transferred != n) {
      return fmt::format("the {} at byte {} failed with {}", write ? "write" : "read", *offset + done,
                         r.error);
    }
    if (!write) {
      // The first differing byte is reported by its absolute offset on the drive.
      const auto differs = std::mismatch(want.begin(), want.end(), moved.begin());
      if (differs.first != want.end()) {
        return fmt::format("byte {} differs", *offset + done + (differs.first - want.begin()));
      }
    }
    done += n;
  }
  return std::string();
}

}  // namespace vorna::sim
