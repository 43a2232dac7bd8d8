// Control lines that move data through a virtual drive's disk, for
// end-to-end runs of the data path:
//
//   vd-write <dg id> <vd id> <byte offset> <bytes> <seed>
//   vd-read <dg id> <vd id> <byte offset> <bytes> <seed>
//
// vd-write writes the seed's pattern over the range; vd-read reads the range
// and checks it holds the pattern. The pattern depends on the absolute byte
// offset, so any part of a range written can be read back on its own.
// Offsets and lengths are whole 512-byte sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna::sim {

// Fills `out` with the pattern of `seed` as it stands from byte `offset` on.
void fill_vd_pattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);

// nullopt when `line` is no vd line; else empty when done, or what went wrong
// ("byte <n> differs" for a read that found other bytes).
std::optional<std::string> apply_vd_line(SimStorage& storage, std::string_view line);

}  // namespace vorna::sim
