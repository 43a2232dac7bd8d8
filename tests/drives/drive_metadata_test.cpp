// The metadata header's bytes and check_metadata: which areas a drive accepts,
// which only report, and which take the drive offline.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/drives/meta_header.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// Checks the metadata header's byte layout and how check_metadata judges what a drive holds in its
// metadata area. Each CheckMetadata case writes a header and config into a fresh memory drive as a
// save would. It calls check_metadata with the expected epoch and UUID, then checks the result,
// the log line and whether the drive went offline. A wrong magic, a foreign UUID, a zero area or
// an unreadable header or config takes the drive offline. Stale epochs, bad checksums and a wrong
// version only return -os::kEINVAL and leave it online.
constexpr std::uint64_t kLow = 0x1111222233334444;
constexpr std::uint64_t kHigh = 0x5555666677778888;
constexpr std::uint64_t kEpoch = 42;
// 4096 sectors put the metadata area at byte 2097152, with the config 4096 bytes after it.
constexpr std::uint64_t kMetadataDriveSectors = 1 << 12;

// Reads size bytes from offset at as a little-endian number, so le(h, 32, 8) over bytes 08 07 06
// 05 04 03 02 01 gives 0x0102030405060708.
std::uint64_t le(const MetaHeaderBytes& b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Serialises a configuration with the given epoch and this file's UUID; a nonzero pad adds a
// pd_id_map entry of that many characters to lengthen the message.
std::vector<std::uint8_t> config_bytes(std::uint64_t epoch, std::size_t pad = 0) {
  vornapi::VornaConfig message;
  message.set_config_epoch(epoch);
  message.set_uuid_low(kLow);
  message.set_uuid_high(kHigh);
  if (pad != 0) (*message.mutable_pd_id_map())[0] = std::string(pad, 'n');
  std::string bytes;
  message.SerializeToString(&bytes);
  return {bytes.begin(), bytes.end()};
}

TEST(MetaHeader, BytesAndChecksums) {
  const std::string text = "123456789";
  const auto config = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Layout checked below: magic in bytes 0 to 15, zeros in 16 to 23, version 1 in 24 to 31, and
  // the time value in 32 to 39. UUID low and high take 40 to 55 and the config length 56 to 59.
  // The config's CRC-32 sits in 60 to 63, a CRC-32 of the first 64 header bytes in 64 to 67, and
  // zeros fill the rest.
  const MetaHeaderBytes h = build_meta_header(config, 0x0102030405060708, kLow, kHigh);
  EXPECT_EQ(std::memcmp(h.data(), "VornaTech Magic\0", 16), 0);
  EXPECT_EQ(le(h, 16, 8), 0u);
  EXPECT_EQ(le(h, 24, 8), 1u);
  EXPECT_EQ(le(h, 32, 8), 0x0102030405060708u);
  // Byte 32 holding 0x08 shows the value is stored low byte first.
  EXPECT_EQ(h[32], 0x08);
  EXPECT_EQ(le(h, 40, 8), kLow);
  EXPECT_EQ(le(h, 48, 8), kHigh);
  EXPECT_EQ(le(h, 56, 4), 9u);
  EXPECT_EQ(le(h, 60, 4), 0xCBF43926u);  // the CRC-32 check value of "123456789"
  EXPECT_EQ(le(h, 64, 4), crc32(0, h.data(), 64));
  for (std::size_t i = 68; i < h.size(); ++i) ASSERT_EQ(h[i], 0) << "byte " << i;
}

class CheckMetadata : public test::SimMachineTest {
 protected:
  void TearDown() override {
    cleaner_.run();
    test::SimMachineTest::TearDown();
  }
  // Every drive is PD4 and carries PDF_USED unless a test passes other flags.
  std::unique_ptr<test::MemoryDrive> drive(std::uint32_t flags = vornapi::PDF_USED) {
    auto d = std::make_unique<test::MemoryDrive>(
        DriveServices{}, test::drive_entry(4, "t10.disk", vornapi::PDT_SCSI, flags));
    d->bring_up(0, kMetadataDriveSectors);
    return d;
  }
  // Puts header and config into the drive's area as a save would.
  static void store(test::MemoryDrive& d, const MetaHeaderBytes& header,
                    const std::vector<std::uint8_t>& config) {
    ASSERT_EQ(d.internal_write(kMetaHeader, header.data(), header.size()), 0);
    // The config goes to its byte offset through internal_write_at, so a test can store config
    // bytes that disagree with the header.
    ASSERT_EQ(d.internal_write_at(config.data(), kMetadataDriveSectors * 512 + 4096, config.size()), 0);
    // Clears the save's requests so a test counts only what check_metadata sends.
    d.requests.clear();
  }
  static MetaHeaderBytes header_for(const std::vector<std::uint8_t>& config,
                                    std::uint64_t low = kLow) {
    // The time value is left 0, and only the low UUID half can be varied, which is how a foreign
    // header is made.
    return build_meta_header(config, 0, low, kHigh);
  }
  test::ProcessCleanerScope cleaner_;
  test::LogCapture log;
};

TEST_F(CheckMetadata, JudgesTheArea) {
  struct Case {
    const char* name;
    std::function<void(test::MemoryDrive&)> prepare;
    int result;
    bool offline;
    const char* message;
  };
  const auto good = config_bytes(kEpoch);
  const Case cases[] = {
      {"up to date", [&](auto& d) { store(d, header_for(good), good); }, 0, false,
       "PD4: config in metadata valid and up-to-date"},
      {"foreign", [&](auto& d) { store(d, header_for(good, 7), good); }, -os::kEINVAL, true,
       "PD4: config UUID mismatch; mark offline"},
      {"older epoch",
       [&](auto& d) {
         const auto old = config_bytes(41);
         store(d, header_for(old), old);
       },
       -os::kEINVAL, false, "PD4: config in metadata valid but outdated (41 < 42)"},
      {"newer epoch",
       [&](auto& d) {
         const auto newer = config_bytes(43);
         store(d, header_for(newer), newer);
       },
       -os::kEINVAL, false, "PD4: config in metadata valid but epoch invalid (43 > 42)"},
      {"header crc",
       [&](auto& d) {
         auto h = header_for(good);
         h[33] ^= 1;  // inside the time field, covered by the header CRC
         store(d, h, good);
       },
       -os::kEINVAL, false, "PD4: invalid metadata checksum"},
      {"config crc",
       [&](auto& d) {
         auto bad = good;
         bad.back() ^= 1;
         store(d, header_for(good), bad);
       },
       -os::kEINVAL, false, "PD4: invalid config checksum in metadata"},
      {"version",
       [&](auto& d) {
         auto h = header_for(good);
         h[24] = 2;
         store(d, h, good);
       },
       -os::kEINVAL, false, "PD4: invalid metadata version"},
      {"magic one letter off",
       [&](auto& d) {
         auto h = header_for(good);
         h[9] = '_';  // "VornaTech_Magic"
         store(d, h, good);
       },
       -os::kEINVAL, true, "PD4: invalid metadata header; mark offline"},
      {"zero area",
       [&](auto& d) { store(d, MetaHeaderBytes{}, std::vector<std::uint8_t>(16, 0)); },
       -os::kEINVAL, true, "PD4: invalid metadata header; mark offline"},
      {"unreadable header", [&](auto& d) { d.io_failure = -os::kEIO; }, -os::kEINVAL, true,
       "PD4: failed to read metadata header; mark offline"},
  };
  // Each case gets a fresh drive and a cleared log, so no flags or messages leak between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto d = drive();
    c.prepare(*d);
    // The arguments are the expected epoch, then the UUID high half before the low half.
    EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), c.result);
    EXPECT_EQ(d->has_flag(vornapi::PDF_DISABLED), c.offline);
    EXPECT_EQ(d->state(), c.offline ? vornapi::PDS_OFFLINE : vornapi::PDS_ONLINE);
    if (c.offline) {
      // Taking a drive offline also resets its rebuild position to 0.
      EXPECT_EQ(d->rebuild_pos(), 0u);
    }
    EXPECT_TRUE(log.mentions(c.message)) << c.message;
  }
}

TEST_F(CheckMetadata, OldFormatIsComparedByEpochOnly) {
  // The 1200-character pad makes the config longer than 255 bytes, so its length needs both bytes
  // 16 and 17 of the old header.
  const auto config = config_bytes(kEpoch, 1200);
  MetaHeaderBytes h{};
  std::memcpy(h.data(), "VornaTech Magic", 16);
  h[16] = static_cast<std::uint8_t>(config.size());
  h[17] = static_cast<std::uint8_t>(config.size() >> 8);
  h[48] = 0xEE;  // a UUID that is not this configuration's: not checked
  auto d = drive();
  store(*d, h, config);
  // An old-format header carries no version, UUID or checksums, so a matching epoch is enough to
  // accept it and set the drive online.
  EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), 0);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "PD4: detected old metadata format"));
  EXPECT_EQ(d->state(), vornapi::PDS_ONLINE);
}

TEST_F(CheckMetadata, OldFormatLengthBeyondTheRegionIsRefusedUnread) {
  MetaHeaderBytes h{};
  std::memcpy(h.data(), "VornaTech Magic", 16);
  // A length of 0xFFFFFFFF lies beyond the 2097152-byte config region, so check_metadata refuses
  // it after reading only the header and takes the drive offline.
  h[16] = 0xFF;
  h[17] = 0xFF;
  h[18] = 0xFF;
  h[19] = 0xFF;
  auto d = drive();
  store(*d, h, {});
  EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), -os::kEINVAL);
  ASSERT_EQ(d->requests.size(), 1u);  // the header only
  EXPECT_TRUE(d->has_flag(vornapi::PDF_DISABLED));
  EXPECT_TRUE(log.mentions("PD4: failed to read config in metadata; mark offline"));
}

TEST_F(CheckMetadata, SkipsLegacyAndUnusableDrives) {
  // With PDF_NO_METADATA, PDF_DISABLED or PDF_ERROR beside PDF_USED, check_metadata returns 0 at
  // once with no reads and the flags untouched.
  for (const std::uint32_t flags : {vornapi::PDF_USED | vornapi::PDF_NO_METADATA,
                                    vornapi::PDF_USED | vornapi::PDF_DISABLED,
                                    vornapi::PDF_USED | vornapi::PDF_ERROR}) {
    auto d = drive(flags);
    const auto before = d->flags();
    EXPECT_EQ(d->check_metadata(kEpoch, kHigh, kLow), 0);
    EXPECT_TRUE(d->requests.empty());
    EXPECT_EQ(d->flags(), before);
  }
}

}  // namespace
}  // namespace vorna
