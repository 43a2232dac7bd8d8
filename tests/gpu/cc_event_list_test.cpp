// The host's fetch and clear of the consistency-check event list.
#include "vornaserver/gpu/cc_event_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/gpu/gpu_machine_test.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;
using sim::GpuCall;
using spdlog::level::err;

// Fixture that reaches the simulated GPU's device symbols directly, so a test can plant or inspect
// the count word and the entries without going through fetch_event_list or clear_event_list.
class CcEventListTest : public test::GpuMachineTest {
 protected:
  // Copies the 4-byte count out of the cc_event_nr symbol's memory.
  std::uint32_t device_count() {
    std::uint32_t n;
    std::memcpy(&n, sim_gpu().symbol_memory(DevSymbol::cc_event_nr), 4);
    return n;
  }
  void set_device_count(std::uint32_t n) {
    std::memcpy(sim_gpu().symbol_memory(DevSymbol::cc_event_nr), &n, 4);
  }
  // The device list seen as 64-bit words, each laid out as cc_event_entry builds it.
  std::uint64_t* device_list() {
    return reinterpret_cast<std::uint64_t*>(sim_gpu().symbol_memory(DevSymbol::cc_event_list));
  }
  // Starts at 99, so a fetch that finds nothing is seen to set the count to 0.
  std::uint32_t count = 99;
  // Starts null; each failing fetch is checked to leave it null.
  const std::uint64_t* entries = nullptr;
};

// An empty list returns -5 with nothing logged. After two raised events the fetch returns 0 and
// points entries into the device's cc_event_host_buffer, so after the clear that view is expected
// to read zeros too.
TEST_F(CcEventListTest, FetchReadsTheEntriesAndClearEmptiesTheList) {
  EXPECT_EQ(fetch_event_list(*gpu, count, entries), -5);  // empty: no log
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(entries, nullptr);
  EXPECT_TRUE(log.lines().empty());

  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_FOUND_INCONSISTENT, 5000));
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_REPAIRED, 10));
  ASSERT_EQ(fetch_event_list(*gpu, count, entries), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0], cc_event_entry(CCE_FOUND_INCONSISTENT, 5000));
  EXPECT_EQ(entries[1], cc_event_entry(CCE_REPAIRED, 10));
  EXPECT_EQ(entries, reinterpret_cast<const std::uint64_t*>(gpu->cc_event_host_buffer().data()));

  // The clear is given the count that was fetched, 2 here.
  EXPECT_EQ(clear_event_list(*gpu, count), 0);
  EXPECT_EQ(device_count(), 0u);
  EXPECT_EQ(device_list()[0], 0u);
  EXPECT_EQ(device_list()[1], 0u);
  EXPECT_EQ(entries[0], 0u);  // the fetched view now reads zeros
}

// The clear takes the fetched count (2), not the live one (3): the first two entries go and the
// third moves to slot 0, leaving device count 1 with slots 1 and 2 zero, so the next fetch sees
// only the entry raised after the first fetch.
TEST_F(CcEventListTest, EntriesAppendedAfterTheFetchSurviveTheClear) {
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_REPAIRED, 1));
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_REPAIRED, 2));
  ASSERT_EQ(fetch_event_list(*gpu, count, entries), 0);
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_FORCE_RESYNCED, 3));
  EXPECT_EQ(clear_event_list(*gpu, count), 0);
  EXPECT_EQ(device_count(), 1u);
  EXPECT_EQ(device_list()[0], cc_event_entry(CCE_FORCE_RESYNCED, 3));
  EXPECT_EQ(device_list()[1], 0u);
  EXPECT_EQ(device_list()[2], 0u);
  ASSERT_EQ(fetch_event_list(*gpu, count, entries), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entries[0], cc_event_entry(CCE_FORCE_RESYNCED, 3));
}

TEST_F(CcEventListTest, AFullListIsReadWholeAndAnOverfullCountIsRefused) {
  // The list is filled to exactly kCcEventCapacity entries by hand, bypassing raise_cc_event.
  for (std::uint32_t i = 0; i < kCcEventCapacity; ++i) device_list()[i] = cc_event_entry(CCE_REPAIRED, i);
  set_device_count(kCcEventCapacity);
  ASSERT_EQ(fetch_event_list(*gpu, count, entries), 0);
  EXPECT_EQ(count, kCcEventCapacity);
  EXPECT_EQ(entries[kCcEventCapacity - 1], cc_event_entry(CCE_REPAIRED, kCcEventCapacity - 1));
  EXPECT_EQ(clear_event_list(*gpu, count), 0);
  EXPECT_EQ(device_count(), 0u);
  EXPECT_EQ(device_list()[kCcEventCapacity - 1], 0u);

  // One past the capacity (the logs quote 8193): fetch refuses with -5 and count 0, clear refuses
  // with -22, each logs the number, and the device count is left as set.
  set_device_count(kCcEventCapacity + 1);
  EXPECT_EQ(fetch_event_list(*gpu, count, entries), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.contains(err, "Reported invalid event number: 8193"));
  EXPECT_EQ(clear_event_list(*gpu, kCcEventCapacity + 1), -22);
  EXPECT_TRUE(log.contains(err, "Invalid event number: 8193"));
  EXPECT_EQ(device_count(), kCcEventCapacity + 1);  // nothing was touched
}

// Each case fails one runtime call once, after `after` earlier calls of that kind succeeded; so
// the second device-to-host case fails on the cc_event_list copy once the cc_event_nr copy went
// through. Every failure must give -5, count 0, null entries and its own log line.
TEST_F(CcEventListTest, CopyFailuresAreLoggedAndLoseNoEntry) {
  struct Case {
    GpuCall call;
    int after;
    const char* message;
  };
  const Case cases[] = {
      {GpuCall::kStreamCreate, 0, "fetch_event_list Failed to create copy stream, invalid argument"},
      {GpuCall::kMemcpyDeviceToHostAsync, 0, "Unable to zero out cc_event_nr, invalid argument"},
      {GpuCall::kMemcpyDeviceToHostAsync, 1, "Unable to zero out cc_event_list, invalid argument"},
      {GpuCall::kStreamSynchronize, 0,
       "Failed to synchronize stream after fetch event list, invalid argument"},
  };
  // Raised once before the loop: since every case fails, the single entry must still be there for
  // the clear checks below.
  ASSERT_TRUE(sim_gpu().raise_cc_event(CCE_FOUND_INCONSISTENT, 7));
  for (const auto& c : cases) {
    // Log and faults are reset per case so each message is matched against that case's fetch
    // alone.
    log.clear();
    sim_gpu().faults().clear();
    sim_gpu().faults().fail(c.call, gpu_rt::err::kInvalidValue, 1, c.after);
    EXPECT_EQ(fetch_event_list(*gpu, count, entries), -5) << c.message;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(entries, nullptr);
    EXPECT_TRUE(log.contains(err, c.message)) << c.message;
  }
  sim_gpu().faults().clear();
  // A failed host-to-device copy ends the clear with -5 and the device count stays 1.
  sim_gpu().faults().fail(GpuCall::kMemcpyHostToDeviceAsync, gpu_rt::err::kInvalidValue);
  EXPECT_EQ(clear_event_list(*gpu, 1), -5);
  EXPECT_EQ(device_count(), 1u);
  // A failed device selection also gives -5, logged, with the count still 1.
  sim_gpu().faults().fail(GpuCall::kSetDevice, gpu_rt::err::kInvalidDevice);
  EXPECT_EQ(clear_event_list(*gpu, 1), -5);
  EXPECT_TRUE(log.contains(err, "clear_event_list Failed to select device"));
  EXPECT_EQ(device_count(), 1u);
}

}  // namespace
}  // namespace vorna
