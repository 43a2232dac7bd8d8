/*
 * Checks the packed version number and the config UUID helpers. A "major.minor.patch-build" text
 * packs into one integer with major and minor in 8 bits each and patch and build in 16 bits each,
 * high to low, so 1.2.6-164 is 0x102000600A4. Parsing returns -1 for malformed text and caps an
 * oversized build number, while encoding a part out of range ends the process. UUID halves are
 * random values in a fixed range, printed byte by byte with the lowest byte first.
 */
#include "vornaserver/config/version.h"

#include <gtest/gtest.h>

#include <set>

#include <spdlog/sinks/stdout_sinks.h>

#include "tests/support/log_capture.h"

namespace vorna {
namespace {

TEST(Version, RunningVersionIsParsedPackedAndPrinted) {
  test::LogCapture log;
  // The running version parses to 1.2.6-164 and is logged at debug level as it is read.
  EXPECT_EQ(ParseRunningVersion(), 0x102000600A4);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Vorna running version: 1.2.6-164"));
  EXPECT_EQ(VersionToString(0x102000600A4), "1.2.6-164");
}

TEST(Version, TextsParseAsTheirPartsSay) {
  struct Case {
    const char* text;
    std::int64_t packed;
  };
  // Text after the build number or after the patch digits is ignored. Three dotted parts and a
  // dash are required, and a leading "v" fails. A build number over 65535 is capped rather than
  // refused.
  const Case cases[] = {
      {"1.2.6-164.ge8143bdf.ve75", 0x102000600A4},
      {"1.2.6-164", 0x102000600A4},
      {"255.255.65535-65535", 0xFFFFFFFFFFFF},
      {"1.2.3rc1-7.dirty", 0x10200030007},
      {"1.2.3-70000", 0x1020003FFFF},  // a local build number is capped
      {"1.2-164", -1},
      {"v1.2.6-164", -1},
      {"1.2.6", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVersionText(c.text), c.packed) << c.text;

  test::LogCapture log;
  // 70000 does not fit the 16-bit build field, so it becomes 65535 with a warning.
  ParseVersionText("1.2.3-70000");
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Local build number 70000 detected; Build number set to 65535"));
  ParseVersionText("garbage");
  EXPECT_TRUE(log.contains(spdlog::level::err, "Faile to parse Vorna version string: garbage"));
}

TEST(Version, EncodeAndPrintAreInverse) {
  EXPECT_EQ(EncodeVersion(1, 2, 6, 164), 0x102000600A4u);
  EXPECT_EQ(EncodeVersion(0, 0, 0, 0), 0u);
  EXPECT_EQ(VersionToString(EncodeVersion(255, 255, 65535, 65535)), "255.255.65535-65535");
  EXPECT_EQ(VersionToString(EncodeVersion(1, 2, 2, 0xFFFF)), "1.2.2-65535");
}

// The dying child logs to its standard error, where the death test looks.
void log_to_stderr() {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "vorna_server", std::make_shared<spdlog::sinks::stderr_sink_st>()));
}

TEST(VersionDeathTest, PartOutOfRangeEndsTheProcess) {
  // The process exits with 999; this host keeps the low 8 bits of an exit status.
  const auto bugcheck = testing::ExitedWithCode(999 & 0xFF);
  // Each part one past its limit (256 for the 8-bit parts, 65536 for the 16-bit ones) gives its
  // own bugcheck message. log_to_stderr runs in the child first, so the message reaches the stream
  // the death test reads.
  EXPECT_EXIT((log_to_stderr(), EncodeVersion(256, 0, 0, 0)), bugcheck, "BUGCHECK FAILED: vorna_version : 35");
  EXPECT_EXIT((log_to_stderr(), EncodeVersion(1, 256, 0, 0)), bugcheck, "BUGCHECK FAILED: vorna_version : 36");
  EXPECT_EXIT((log_to_stderr(), EncodeVersion(1, 2, 65536, 0)), bugcheck, "BUGCHECK FAILED: vorna_version : 37");
  EXPECT_EXIT((log_to_stderr(), EncodeVersion(1, 2, 3, 65536)), bugcheck, "BUGCHECK FAILED: vorna_version : 38");
}

TEST(ConfigUuid, HalvesAreInRangeAndDiffer) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; ++i) {
    const auto half = RandomUuidHalf();
    EXPECT_GE(half, std::uint64_t{1} << 61);
    EXPECT_LE(half, std::uint64_t{1} << 62);
    seen.insert(half);
  }
  // More than 60 distinct values in 64 draws allows a few repeats but catches a generator stuck on
  // a constant or a short cycle.
  EXPECT_GT(seen.size(), 60u);
}

TEST(ConfigUuid, TextTakesTheBytesLowestFirst) {
  // The lowest byte of 0x0123456789ABCDEF, EF, comes first; the low half fills the first eight
  // bytes of the text and the high half the last eight.
  EXPECT_EQ(UuidString(0x0123456789ABCDEF, 0), "efcdab89-6745-2301-0000-000000000000");
  EXPECT_EQ(UuidString(0, 0x0123456789ABCDEF), "00000000-0000-0000-efcd-ab8967452301");
}

}  // namespace
}  // namespace vorna
