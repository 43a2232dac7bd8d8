// The printf ring writer of the GPU code, run on the CPU: the record bytes a
// host reader relies on.
#include "vornaserver/gpu/shared/device_printf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorna {
namespace {

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::int32_t i32_at(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t u64_at(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Ring {
  static constexpr std::uint64_t kAddress = 0x7000'0000;  // the ring's GPU address
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kPrintfRingLength, 0);
  std::uint64_t write_position = kAddress;
  PrintfRing view() { return PrintfRing{kAddress, memory.data(), kPrintfRingLength, &write_position}; }
  const std::uint8_t* record(std::size_t i) { return memory.data() + i * kPrintfRecordSize; }
};

TEST(DevicePrintf, RecordCarriesSlotsThenTheFormat) {
  Ring ring;
  cu_printf(ring.view(), "drive %d at %llx: %s\n", 7, 0x1122334455667788ull, "failed-and-gone");
  const std::uint8_t* r = ring.record(0);
  EXPECT_EQ(u16_at(r), kPrintfRecordMagic);
  const std::uint16_t format_offset = u16_at(r + 2);
  EXPECT_EQ(format_offset, 8 + 3 * 16);
  // Slot k at 8 + 16k: length, then the value 8 bytes further.
  EXPECT_EQ(i32_at(r + 8), 4);
  EXPECT_EQ(i32_at(r + 16), 7);
  EXPECT_EQ(i32_at(r + 24), 8);
  EXPECT_EQ(u64_at(r + 32), 0x1122334455667788ull);
  EXPECT_EQ(i32_at(r + 40), 8);  // a text keeps its first 7 bytes and a NUL
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 48)), "failed-");
  // The reader skips 8 bytes at the format offset.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + format_offset + 8)),
            "drive %d at %llx: %s\n");
  EXPECT_EQ(ring.write_position, Ring::kAddress + kPrintfRecordSize);
}

TEST(DevicePrintf, AFormatThatDoesNotFitMarksTheRecord) {
  Ring ring;
  const std::string long_format(240, 'x');
  cu_printf(ring.view(), long_format.c_str(), 1);
  EXPECT_EQ(u16_at(ring.record(0)), kPrintfRecordMagic);
  EXPECT_EQ(u16_at(ring.record(0) + 2), 0);
}

TEST(DevicePrintf, PositionGrowsAndRecordsWrapAroundTheRing) {
  Ring ring;
  const std::uint64_t records = kPrintfRingLength / kPrintfRecordSize;
  for (std::uint64_t i = 0; i < records + 2; ++i) cu_printf(ring.view(), "n=%d\n", static_cast<int>(i));
  // The position is never wrapped; the records are.
  EXPECT_EQ(ring.write_position, Ring::kAddress + (records + 2) * kPrintfRecordSize);
  EXPECT_EQ(i32_at(ring.record(0) + 16), static_cast<std::int32_t>(records));
  EXPECT_EQ(i32_at(ring.record(1) + 16), static_cast<std::int32_t>(records + 1));
  EXPECT_EQ(i32_at(ring.record(2) + 16), 2);
}

TEST(DevicePrintf, NoRingNoRecord) {
  std::uint64_t position = 0;
  cu_printf(PrintfRing{0, nullptr, 0, &position}, "x %d\n", 1);
  EXPECT_EQ(position, 0u);
}

}  // namespace
}  // namespace vorna
