// Internal I/O: how region reads and writes become requests on the drive,
// and what is refused before anything is sent.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

// Checks how a drive's internal I/O turns reads and writes of the metadata header and config
// regions into requests. It uses a memory drive that records each request it is given and can be
// told to fail. The metadata area starts right after the usable sectors; the header region holds
// 4096 bytes and the config region 2097152. Oversize, zero-length and legacy requests are answered
// without anything being recorded.
constexpr std::uint64_t kSectors = 1 << 16;
// With 65536 usable sectors the area starts at byte 33554432.
constexpr std::uint64_t kAreaStart = kSectors * 512;

class InternalIo : public test::SimMachineTest {
 protected:
  void TearDown() override {
    cleaner_.run();
    test::SimMachineTest::TearDown();
  }
  // Every drive is PD2 of type SCSI; bring_up sets the number of usable sectors, which places the
  // area.
  std::unique_ptr<test::MemoryDrive> drive(std::uint32_t flags = 0,
                                           std::uint64_t sectors = kSectors) {
    auto d = std::make_unique<test::MemoryDrive>(
        DriveServices{}, test::drive_entry(2, "t10.disk", vornapi::PDT_SCSI, flags));
    d->bring_up(0, sectors);
    return d;
  }
  test::ProcessCleanerScope cleaner_;
  test::LogCapture log;
};

TEST_F(InternalIo, RegionsLandBehindTheUsableSectors) {
  auto d = drive();
  // The config data is 5000 bytes, more than a page, yet it goes out as a single request.
  std::vector<std::uint8_t> header(4096, 0x11), config(5000, 0x22), back(5000);
  ASSERT_EQ(d->internal_write(kMetaHeader, header.data(), header.size()), 0);
  ASSERT_EQ(d->internal_write(kMetaConfig, config.data(), config.size()), 0);
  ASSERT_EQ(d->internal_read(kMetaConfig, back.data(), back.size()), 0);
  EXPECT_EQ(back, config);
  // Three requests: the header write at the start of the area, the config write 4096 bytes further
  // on, and the config read into the caller's own buffer.
  ASSERT_EQ(d->requests.size(), 3u);
  EXPECT_EQ(d->requests[0].offset, kAreaStart);
  EXPECT_EQ(d->requests[0].length, 4096u);
  EXPECT_EQ(d->requests[1].offset, kAreaStart + 4096);
  EXPECT_EQ(d->requests[1].direction, kInternalWrite);
  EXPECT_EQ(d->requests[2].direction, kInternalRead);
  EXPECT_EQ(d->requests[2].buffer_address, reinterpret_cast<std::uint64_t>(back.data()));
}

TEST_F(InternalIo, RefusesLengthsTheRegionOrDriveCannotHold) {
  // One byte past the 2097152-byte config region, big enough for every oversize case.
  std::vector<std::uint8_t> buffer(0x200001);
  auto d = drive();
  EXPECT_EQ(d->internal_write(kMetaHeader, buffer.data(), 4097), -os::kEOVERFLOW);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "PD2: Internal write VORNA_META_HEADER size = 4097 too large. "
                           "Need <= 4096"));
  EXPECT_EQ(d->internal_read(kMetaConfig, buffer.data(), 0x200001), -os::kEOVERFLOW);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "PD2: Internal read VORNA_META_CONFIG size = 2097153 too large. "
                           "Need <= 2097152"));
  // A drive of 8 sectors is only 4096 bytes, so the header read fits but 4097 config bytes exceed
  // the drive. That read is refused before any request, which is why the small drive records just
  // one.
  auto small = drive(0, 8);
  EXPECT_EQ(small->internal_read(kMetaHeader, buffer.data(), 4096), 0);
  EXPECT_EQ(small->internal_read(kMetaConfig, buffer.data(), 4097), -os::kEOVERFLOW);
  EXPECT_TRUE(log.contains(spdlog::level::err, "PD2: Internal read size = 4097 exceeds PD size = 4096"));
  // With no sectors, even one byte at offset 0 overflows.
  auto empty = drive(0, 0);
  EXPECT_EQ(empty->internal_write_at(buffer.data(), 0, 1), -os::kEOVERFLOW);
  EXPECT_TRUE(d->requests.empty());
  EXPECT_EQ(small->requests.size(), 1u);
  EXPECT_TRUE(empty->requests.empty());
}

TEST_F(InternalIo, ZeroLengthsSendNothing) {
  auto d = drive();
  std::uint8_t byte = 0;
  // A zero length returns success after a warning and records nothing.
  EXPECT_EQ(d->internal_read(kMetaHeader, &byte, 0), 0);
  EXPECT_EQ(d->internal_write_at(&byte, 0, 0), 0);
  EXPECT_TRUE(d->requests.empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "PD2: Internal read size = 0"));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "PD2: Internal write size = 0"));
}

TEST_F(InternalIo, LegacyDrivesHaveNoArea) {
  auto d = drive(vornapi::PDF_NO_METADATA);
  std::vector<std::uint8_t> buffer(4096);
  // With PDF_NO_METADATA a region read fails with -1, while a region write reports success without
  // sending anything.
  EXPECT_EQ(d->internal_read(kMetaHeader, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(d->internal_write(kMetaHeader, buffer.data(), buffer.size()), 0);
  EXPECT_TRUE(d->requests.empty());
  // The wipe writes at an offset of its own and is no metadata region write.
  EXPECT_EQ(d->internal_write_at(buffer.data(), 0, buffer.size()), 0);
  EXPECT_EQ(d->requests.size(), 1u);
}

TEST_F(InternalIo, FlushIsTypeTwoOfOnePage) {
  auto d = drive();
  // The flush is one request with no buffer, at offset 0, covering one page.
  EXPECT_EQ(d->internal_io_type2(), 0);
  ASSERT_EQ(d->requests.size(), 1u);
  EXPECT_EQ(d->requests[0].direction, kInternalFlush);
  EXPECT_EQ(d->requests[0].buffer_address, 0u);
  EXPECT_EQ(d->requests[0].offset, 0u);
  EXPECT_EQ(d->requests[0].length, 4096u);
}

TEST_F(InternalIo, FailuresComeBackUnchanged) {
  auto d = drive();
  // The error the drive returns is passed straight back to the caller of both the write and the
  // read.
  d->io_failure = -os::kEIO;
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(d->internal_write(kMetaHeader, buffer.data(), buffer.size()), -os::kEIO);
  EXPECT_EQ(d->internal_read(kMetaHeader, buffer.data(), buffer.size()), -os::kEIO);
}

TEST_F(InternalIo, NoKeyNoUnlock) {
  auto d = drive();
  // A drive with no key configured returns 0 from sed_unlock.
  EXPECT_EQ(d->sed_unlock(), 0);
}

}  // namespace
}  // namespace vorna
