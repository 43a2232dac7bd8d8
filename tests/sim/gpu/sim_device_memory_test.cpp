// Each thread translates through its own copy of the table of regions; a
// copy must never outlive the table it was taken from.
#include "vornaserver/sim/gpu/sim_device_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace vorna::sim {
namespace {

using namespace gpu_rt;

struct RegionBuffer {
  explicit RegionBuffer(std::size_t n) : data(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))) {}
  ~RegionBuffer() { std::free(data); }
  std::uint8_t* data;
};

DevicePtr region_device(const void* host) { return reinterpret_cast<std::uintptr_t>(host) + kSimDeviceBias; }

// A region translated once, then unregistered, shrunk or given to another
// memory at the same address, answers for its new bounds only.
TEST(SimDeviceMemoryTest, TranslationsFollowEveryChangeOfTheRegions) {
  RegionBuffer buffer(4 * 4096);
  const DevicePtr device = region_device(buffer.data);
  {
    SimDeviceMemory memory;
    ASSERT_EQ(memory.register_host(buffer.data, 4 * 4096, host_register_flag::kMapped), err::kSuccess);
    EXPECT_EQ(memory.translate(device + 4096, 4096), buffer.data + 4096);
    EXPECT_EQ(memory.translate(device + 3 * 4096, 4096), buffer.data + 3 * 4096);
    EXPECT_EQ(memory.translate(device + 3 * 4096, 4097), nullptr);  // crosses the end
    EXPECT_EQ(memory.translate(device - 1, 1), nullptr);

    ASSERT_EQ(memory.unregister_host(buffer.data), err::kSuccess);
    EXPECT_EQ(memory.translate(device + 4096, 4096), nullptr);

    ASSERT_EQ(memory.register_host(buffer.data, 2 * 4096, host_register_flag::kMapped), err::kSuccess);
    EXPECT_EQ(memory.translate(device + 4096, 4096), buffer.data + 4096);
    EXPECT_EQ(memory.translate(device + 2 * 4096, 1), nullptr);
    EXPECT_EQ(memory.translate(device + 4096, 4097), nullptr);
  }
  // Another memory, likely at the same address, has not registered it.
  auto other = std::make_unique<SimDeviceMemory>();
  EXPECT_EQ(other->translate(device + 4096, 4096), nullptr);
  ASSERT_EQ(other->register_host(buffer.data + 4096, 4096, host_register_flag::kMapped), err::kSuccess);
  EXPECT_EQ(other->translate(device, 1), nullptr);
  EXPECT_EQ(other->translate(device + 4096, 4096), buffer.data + 4096);
}

// Threads translating while another registers and unregisters regions see
// a region whole or not at all (run under the thread sanitizer).
TEST(SimDeviceMemoryTest, TranslatingRacesWithRegistering) {
  SimDeviceMemory memory;
  RegionBuffer stable(4096);
  RegionBuffer coming(4096);
  ASSERT_EQ(memory.register_host(stable.data, 4096, host_register_flag::kMapped), err::kSuccess);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread translator([&] {
    while (!stop.load()) {
      if (memory.translate(region_device(stable.data) + 8, 8) != stable.data + 8) ++wrong;
      std::uint8_t* p = memory.translate(region_device(coming.data), 4096);
      if (p != nullptr && p != coming.data) ++wrong;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(memory.register_host(coming.data, 4096, host_register_flag::kMapped), err::kSuccess);
    ASSERT_EQ(memory.unregister_host(coming.data), err::kSuccess);
  }
  stop = true;
  translator.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(memory.translate(region_device(coming.data), 1), nullptr);
}

}  // namespace
}  // namespace vorna::sim
