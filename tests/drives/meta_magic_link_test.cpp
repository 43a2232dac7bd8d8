// The magic a header is written with and checked against, in an executable
// whose first unit is not the writer's: each unit then holds its own copy of
// whatever the header's constants are made of, and the linker keeps only the
// first unit's objects. The writer and the check must come out the same,
// whichever copy they reach and whatever the optimiser folds.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/drives/meta_copy_check.h"
#include "vornaserver/drives/meta_header.h"

namespace vorna::test {

const void* meta_magic_address_elsewhere();

namespace {

// "VornaTech Magic" and a NUL.
constexpr std::array<std::uint8_t, 16> kMagicBytes{0x56, 0x6F, 0x72, 0x6E, 0x61, 0x54, 0x65, 0x63,
                                                   0x68, 0x20, 0x4D, 0x61, 0x67, 0x69, 0x63, 0x00};
constexpr std::uint64_t kEpoch = 3;
constexpr std::uint64_t kHigh = 0x0102030405060708;
constexpr std::uint64_t kLow = 0x1112131415161718;

std::string config_copy() {
  vornapi::VornaConfig config;
  config.set_config_epoch(kEpoch);
  std::string bytes;
  config.SerializeToString(&bytes);
  return bytes;
}

MetaCopyVerdict judge(const MetaHeaderBytes& header, const std::string& config) {
  const auto read = [&config](std::uint8_t* out, std::size_t length) {
    if (length > config.size()) return -5;
    std::copy_n(config.begin(), length, out);
    return 0;
  };
  return check_meta_copy(header, read, 1 << 20, kEpoch, kHigh, kLow).verdict;
}

MetaHeaderBytes header_for(const std::string& config) {
  return build_meta_header(
      std::span(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()), 5, kLow, kHigh);
}

TEST(MetaMagicAcrossUnits, TheWrittenHeaderStartsWithTheMagic) {
  ASSERT_EQ(&kMetaMagic, meta_magic_address_elsewhere());
  const MetaHeaderBytes header = header_for(config_copy());
  std::array<std::uint8_t, 16> written{};
  std::copy_n(header.begin(), written.size(), written.begin());
  EXPECT_EQ(written, kMagicBytes);
}

TEST(MetaMagicAcrossUnits, TheCheckTakesOnlyTheWholeMagic) {
  const std::string config = config_copy();
  // The writer's header with the magic put in here and its checksum made
  // again, so that the check is judged apart from the writer.
  MetaHeaderBytes header = header_for(config);
  std::copy(kMagicBytes.begin(), kMagicBytes.end(), header.begin());
  const auto reseal = [](MetaHeaderBytes& h) {
    const std::uint32_t crc = meta_crc32(std::span(h).first(64));
    for (std::size_t i = 0; i < 4; ++i) h[64 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  };
  reseal(header);
  ASSERT_EQ(judge(header, config), MetaCopyVerdict::kValid);
  for (std::size_t i = 0; i < kMagicBytes.size(); ++i) {
    MetaHeaderBytes off = header;
    off[i] ^= 0x20;
    reseal(off);
    EXPECT_EQ(judge(off, config), MetaCopyVerdict::kBadMagic) << "byte " << i;
  }
}

}  // namespace
}  // namespace vorna::test
