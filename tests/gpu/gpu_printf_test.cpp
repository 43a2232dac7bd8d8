// The printf ring of a run from the host's side: its set-up and the dump
// after an assertion. The test writes the records as the GPU code does.
#include "vornaserver/gpu/gpu_printf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/gpu/shared/device_printf.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;
using sim::GpuCall;
using spdlog::level::err;

// SetUp makes a ring and keeps its host description; every test then writes records and dumps
// them.
class GpuPrintfTest : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    ASSERT_EQ(setup_printf_ring(), 0);
    ring_ = host_printf_ring();
    log_.clear();
  }
  void TearDown() override {
    free_printf_ring();
    test::SimMachineTest::TearDown();
  }
  // The ring as the GPU code writes it.
  PrintfRing gpu_view() {
    auto& gpu = machine().gpu();
    return PrintfRing{ring_.address, gpu.host_view(ring_.address, kPrintfRingLength),
                      kPrintfRingLength,
                      reinterpret_cast<std::uint64_t*>(gpu.symbol_memory(DevSymbol::printfBufferPtr))};
  }
  void print(int n) { cu_printf(gpu_view(), "record %d\n", n); }
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines()) {
      if (l.level == err) out.push_back(l.text);
    }
    return out;
  }
  // Both ends are included: records(44, 299) holds 256 lines.
  static std::vector<std::string> records(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back("record " + std::to_string(i) + "\n");
    return out;
  }

  HostPrintfRing ring_;
  test::LogCapture log_;
};

TEST_F(GpuPrintfTest, SetUpTellsTheGpuCodeWhereTheClearedRingIs) {
  ASSERT_NE(ring_.address, 0u);
  EXPECT_EQ(ring_.length, kPrintfRingLength);
  EXPECT_EQ(ring_.read_position, ring_.address);
  auto& gpu = machine().gpu();
  std::uint64_t address = 0;
  std::uint64_t position = 0;
  std::int32_t length = 0;
  std::memcpy(&address, gpu.symbol_memory(DevSymbol::globalPrintfBuffer), 8);
  std::memcpy(&position, gpu.symbol_memory(DevSymbol::printfBufferPtr), 8);
  std::memcpy(&length, gpu.symbol_memory(DevSymbol::printfBufferLength), 4);
  EXPECT_EQ(address, ring_.address);
  EXPECT_EQ(position, ring_.address);
  // 65536 bytes is kPrintfRingLength as the GPU code reads it.
  EXPECT_EQ(length, 65536);
  const std::uint8_t* bytes = gpu.host_view(ring_.address, kPrintfRingLength);
  for (std::uint32_t i = 0; i < kPrintfRingLength; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(GpuPrintfTest, ARingNeverWrittenPrintsNothing) {
  dump_gpu_assert_info();
  EXPECT_TRUE(error_lines().empty());
  // An empty dump leaves the read position where set-up put it.
  EXPECT_EQ(host_printf_ring().read_position, ring_.address);
}

TEST_F(GpuPrintfTest, TheDumpLogsTheNewRecordsInOrderOnce) {
  for (int i = 0; i < 10; ++i) print(i);
  dump_gpu_assert_info();
  EXPECT_EQ(error_lines(), records(0, 9));
  // Ten records moved the read position 2560 bytes, 256 per record, so the 65536-byte ring holds
  // 256 records.
  EXPECT_EQ(host_printf_ring().read_position, ring_.address + 2560);

  // A second dump prints only what came since.
  log_.clear();
  print(10);
  dump_gpu_assert_info();
  EXPECT_EQ(error_lines(), records(10, 10));
}

TEST_F(GpuPrintfTest, AWrappedRingIsReadFromItsOldestRecord) {
  // 300 writes into 256 slots wrap once, leaving 44 overwritten.
  for (int i = 0; i < 300; ++i) print(i);  // 256 records fit
  dump_gpu_assert_info();
  // Records 256..299 overwrote 0..43: the ring holds 44..299, oldest at the
  // write position modulo the length.
  EXPECT_EQ(error_lines(), records(44, 299));
}

TEST_F(GpuPrintfTest, OverflowedAndCorruptRecords) {
  print(0);
  const std::string long_format(240, 'x');
  // A 240-character format does not fit its record; the dump logs "Printf buffer overflow" in its
  // place.
  cu_printf(gpu_view(), long_format.c_str(), 1);
  print(2);
  // The fourth slot, which record 3 fills next; its length is then overwritten with 300, more than
  // a record holds.
  std::uint8_t* corrupt = gpu_view().memory + 3 * kPrintfRecordSize;
  print(3);
  const std::int32_t length = 300;
  std::memcpy(corrupt + kPrintfFirstSlot, &length, 4);
  print(4);
  dump_gpu_assert_info();
  // The corrupt record ends the reading; the ones before it are logged.
  EXPECT_EQ(error_lines(), (std::vector<std::string>{"record 0\n", "Printf buffer overflow\n", "record 2\n"}));
}

TEST_F(GpuPrintfTest, NoRingOrNoStreamIsLoggedAndReadsNothing) {
  machine().gpu().faults().fail(GpuCall::kStreamCreate, gpu_rt::err::kMemoryAllocation);
  dump_gpu_assert_info();
  // The runtime error code is appended to the message; with no stream nothing is read.
  EXPECT_TRUE(log_.contains(err, "Failed to get assert info, 2"));

  free_printf_ring();
  EXPECT_EQ(host_printf_ring().address, 0u);
  dump_gpu_assert_info();
  EXPECT_TRUE(log_.contains(err, "Failed to get assert info, 52"));
}

TEST_F(GpuPrintfTest, AFailedSetUpLeavesNoRing) {
  free_printf_ring();
  machine().gpu().faults().fail(GpuCall::kMemcpyToSymbol, gpu_rt::err::kInvalidSymbol, 1, 1);
  // The second symbol copy fails; set-up returns -12, logs, and frees what it allocated, so
  // mallocs and frees balance.
  EXPECT_EQ(setup_printf_ring(), -12);
  EXPECT_TRUE(log_.contains(err, "Failed to init cuPrintf"));
  EXPECT_EQ(host_printf_ring().address, 0u);
  EXPECT_EQ(machine().gpu().calls(GpuCall::kMalloc), machine().gpu().calls(GpuCall::kFree));
}

}  // namespace
}  // namespace vorna
