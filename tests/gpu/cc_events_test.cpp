// The consistency-check event list as the GPU code fills it.
#include "vornaserver/gpu/shared/cc_events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vornaserver/sim/gpu/sim_gpu.h"

namespace vorna {
namespace {

// The kind sits in the top byte and the position in the low 56 bits: kind 0x01 with 5000 gives
// 0x01 over 0x1388, kind 0x03 with 10 gives 0x03 over 0x0A.
TEST(CcEvents, EntriesCarryTheKindAboveAFiftySixBitPosition) {
  EXPECT_EQ(cc_event_entry(CCE_FOUND_INCONSISTENT, 5000), 0x0100'0000'0000'1388ull);
  EXPECT_EQ(cc_event_entry(CCE_REPAIRED, 10), 0x0300'0000'0000'000Aull);
  // A position too large for its bits cannot spill into the kind.
  EXPECT_EQ(cc_event_entry(CCE_FORCE_RESYNCED, ~std::uint64_t{0}), 0x02FF'FFFF'FFFF'FFFFull);
}

// The vector has one slot past the capacity so the append refused at capacity can be seen to leave
// that slot zero and the count at kCcEventCapacity. The first append also sets the page's
// cc_event_pending to 1.
TEST(CcEvents, TheListFillsUpToItsCapacityAndTellsTheHost) {
  std::vector<std::uint64_t> list(kCcEventCapacity + 1, 0);
  std::uint32_t count = 0;
  auto page = std::make_unique<IPCPage>();
  std::memset(page.get(), 0, sizeof(IPCPage));
  ASSERT_TRUE(cc_event_append(list.data(), &count, page.get(), CCE_REPAIRED, 7));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], cc_event_entry(CCE_REPAIRED, 7));
  EXPECT_EQ(page->cc_event_pending, 1);
  for (std::uint32_t i = 1; i < kCcEventCapacity; ++i) {
    ASSERT_TRUE(cc_event_append(list.data(), &count, page.get(), CCE_REPAIRED, i));
  }
  EXPECT_FALSE(cc_event_append(list.data(), &count, page.get(), CCE_REPAIRED, 1));
  EXPECT_EQ(count, kCcEventCapacity);
  EXPECT_EQ(list[kCcEventCapacity], 0u);
}

// A page-aligned IPC page is registered as mapped host memory and its device pointer is passed to
// a kernel launch; after that, raise_cc_event is expected to write the count and first entry into
// the device symbols and to set cc_event_pending in that page.
TEST(CcEvents, TheSimulatedGpuReportsIntoItsGlobalsAndTheRunsPage) {
  sim::SimGpu gpu;
  auto* page = static_cast<IPCPage*>(std::aligned_alloc(4096, sizeof(IPCPage)));
  std::memset(page, 0, sizeof(IPCPage));
  ASSERT_EQ(gpu.host_register(page, sizeof(IPCPage), gpu_rt::host_register_flag::kMapped), 0);
  gpu_rt::DevicePtr device = 0;
  ASSERT_EQ(gpu.host_get_device_pointer(&device, page, 0), 0);
  ASSERT_EQ(gpu.launch_kernel(gpu_rt::KernelArgs::f78(device, 8), {4}, {512}, 0, 0), 0);
  ASSERT_EQ(gpu.device_synchronize(), 0);

  EXPECT_TRUE(gpu.raise_cc_event(CCE_FOUND_INCONSISTENT, 32));
  std::uint32_t count = 0;
  std::memcpy(&count, gpu.symbol_memory(gpu_rt::DevSymbol::cc_event_nr), 4);
  std::uint64_t entry = 0;
  std::memcpy(&entry, gpu.symbol_memory(gpu_rt::DevSymbol::cc_event_list), 8);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entry, cc_event_entry(CCE_FOUND_INCONSISTENT, 32));
  EXPECT_EQ(page->cc_event_pending, 1);
  // Unregistered before free, since the simulated GPU still holds the registration.
  gpu.host_unregister(page);
  std::free(page);
}

}  // namespace
}  // namespace vorna
