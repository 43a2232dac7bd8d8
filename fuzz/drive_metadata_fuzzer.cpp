// Feeds arbitrary bytes, as a drive's metadata area could hold them, to the
// reader that judges the configuration copy on a drive. The first byte picks
// a mode; with its low bit set the magic, version, uuid and both checksums
// are made right first, so that the copy itself is read and parsed.
// Input: mode byte, the 4096-byte header (zero-padded), the configuration
// region's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vornaserver/drives/meta_copy_check.h"
#include "vornaserver/drives/meta_header.h"

namespace {

using vorna::VornaMetaHeader;

constexpr std::uint64_t kEpoch = 7;
constexpr std::uint64_t kUuidHigh = 0x1122334455667788;
constexpr std::uint64_t kUuidLow = 0x99AABBCCDDEEFF00;
// Small enough to keep each run quick, large enough for any copy the fuzzer makes.
constexpr std::uint64_t kRegionSize = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  vorna::MetaHeaderBytes header{};
  const std::size_t header_bytes = size < header.size() ? size : header.size();
  std::memcpy(header.data(), data, header_bytes);
  const std::vector<std::uint8_t> region(data + header_bytes, data + size);

  if ((mode & 1) != 0) {
    using H = VornaMetaHeader;
    const std::uint32_t length = vorna::layout::get<H::ConfigLength, std::uint32_t>(std::span<const std::uint8_t>(header));
    const std::size_t covered = length < region.size() ? length : region.size();
    const auto sealed = vorna::build_meta_header(std::span(region.data(), covered), 0, kUuidLow, kUuidHigh);
    // The bytes the fuzzer chose beyond the checked fields stay.
    std::memcpy(header.data(), sealed.data(), H::Reserved::offset);
  }
  const auto read_config = [&region](std::uint8_t* out, std::size_t length) {
    if (length > region.size()) return -5;
    if (length > 0) std::memcpy(out, region.data(), length);
    return 0;
  };
  vorna::check_meta_copy(header, read_config, kRegionSize, kEpoch, kUuidHigh, kUuidLow);
  return 0;
}
