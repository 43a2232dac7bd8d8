// Formatting the records of the GPU code's printf ring on the host.
#include "vornaserver/gpu/printf_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorna {
namespace {

// A record written by the GPU code's own writer, as the host copies it.
template <class... Args>
PrintfRecordCopy record_of(const char* format, Args... args) {
  PrintfRecordCopy r{};
  const PrintfArg slots[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {printf_arg(args)...};
  write_printf_record(r.data(), format, slots, sizeof...(Args));
  return r;
}
std::uint32_t format_offset(const PrintfRecordCopy& r) {
  return static_cast<std::uint32_t>(r[2] | (r[3] << 8));
}
std::string formatted(const PrintfRecordCopy& r, bool* ok = nullptr) {
  std::string out;
  const bool good = format_device_printf(r, format_offset(r), out);
  if (ok != nullptr) *ok = good;
  return out;
}

TEST(FormatDevicePrintf, EachConversionTakesTheNextSlotWithTheSlotsOwnType) {
  // %llx still takes a 32-bit value: the slot's value, never the format's type.
  EXPECT_EQ(formatted(record_of("dg %d lba %llx\n", 3, 0x1122334455667788ull)),
            "dg 3 lba 55667788\n");
  EXPECT_EQ(formatted(record_of("%5.2f|%e|%g\n", 1.5f, 2.0, 0.25)),
            " 1.50|2.000000e+00|0.25\n");
  EXPECT_EQ(formatted(record_of("[%-4u][%04X][%o][%c]", 7u, 0xabu, 8, 'z')), "[7   ][00AB][10][z]");
  EXPECT_EQ(formatted(record_of("%s and %.3s", "member", "parity")), "member and par");
  EXPECT_EQ(formatted(record_of("%i%%", -12, 0)), "-12%");
  // %n prints as written and still takes its slot.
  EXPECT_EQ(formatted(record_of("a%nb%d", 1, 2)), "a%nb2");
  EXPECT_EQ(formatted(record_of("no conversions\n")), "no conversions\n");
  // A '%' with no conversion character after it stays as it is.
  EXPECT_EQ(formatted(record_of("100 %", 1)), "100 %");
  // A conversion the C formatter would not accept is shown as written.
  EXPECT_EQ(formatted(record_of("%yd=%d", 1, 2)), "%yd=2");
}

TEST(FormatDevicePrintf, CorruptRecordsStopWithWhatCameBefore) {
  bool ok = true;
  auto star = record_of("x=%d y=%*d", 1, 2, 3);
  EXPECT_EQ(formatted(star, &ok), "x=1 y=");
  EXPECT_FALSE(ok);

  auto long_slot = record_of("a %d b %d", 1, 2);
  const std::int32_t length = 300;
  std::memcpy(long_slot.data() + kPrintfFirstSlot + kPrintfSlotSize, &length, 4);
  EXPECT_EQ(formatted(long_slot, &ok), "a 1 b ");
  EXPECT_FALSE(ok);

  // More conversions than the record has slots never read past the record.
  auto many = record_of("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d");
  formatted(many, &ok);
  EXPECT_FALSE(ok);
  std::string out;
  EXPECT_FALSE(format_device_printf(many, 250, out));
}

TEST(FormatDevicePrintf, AConversionGivesAtMost255Characters) {
  const std::string out = formatted(record_of("%400d|", 5));
  EXPECT_EQ(out.size(), 256u);
  EXPECT_EQ(out.back(), '|');
}

// A corrupt ring may ask for any width or precision: each is bounded to what
// a conversion shows, so a record formats at once and in little memory.
TEST(FormatDevicePrintf, WidthAndPrecisionAreBoundedToWhatAConversionShows) {
  EXPECT_EQ(formatted(record_of("%2000000000d", 1)), std::string(254, ' ') + "1");
  EXPECT_EQ(formatted(record_of("%.2000000000f", 1.0)), "1." + std::string(253, '0'));
  EXPECT_EQ(formatted(record_of("%-99999999999999999999d|", 7)), "7" + std::string(254, ' ') + "|");
  EXPECT_EQ(formatted(record_of("%0300x", 0xab)), std::string(253, '0') + "ab");
  EXPECT_EQ(formatted(record_of("%.300s", "text")), "text");
  // Numbers below the bound keep their meaning, leading zeros as a flag.
  EXPECT_EQ(formatted(record_of("[%05d][%.05d][%8.3f]", 42, 42, 2.5)), "[00042][00042][   2.500]");
}

}  // namespace
}  // namespace vorna
