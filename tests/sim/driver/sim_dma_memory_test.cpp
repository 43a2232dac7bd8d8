// The simulated driver's DMA memory: what it describes, and mappings that
// behave as a driver's do.
#include "vornaserver/sim/driver/sim_dma_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "vornaserver/gpu/shared/dma_table.h"

namespace vorna::sim {
namespace {

TEST(SimDmaMemory, DescribesItsPoolsAndBuffersAtPhysicalAddresses) {
  // Nodes 5 and 2 are listed in that order. Two of the page counts are checked below as the data
  // pages placed before each page table: 7 for a kernel node and 14 for a GPU node.
  SimDmaMemory memory(DmaLayout{{5, 2}, 8, 7, 16, 14});
  const DmaPoolInfo pool = memory.pool_info();
  EXPECT_EQ(pool.node_count, 2u);
  EXPECT_EQ(pool.node_list[0], 5);
  EXPECT_EQ(pool.node_list[1], 2);
  EXPECT_EQ(pool.kern_node_pages, 8u);
  EXPECT_EQ(pool.gpu_node_data_pages, 14u);
  // Node 0 is not in the list, so it gets no memory and its address stays 0.
  EXPECT_EQ(pool.kern_node_addr[0], 0u);  // not listed
  EXPECT_GE(pool.kern_node_addr[5], SimDmaMemory::kPhysicalBase);
  EXPECT_EQ(pool.kern_ptbl_addr[5], pool.kern_node_addr[5] + 7 * 4096);
  EXPECT_EQ(pool.gpu_ptbl_addr[2], pool.gpu_node_addr[2] + 14 * 4096);

  // The page table lists the node's data pages.
  const auto* table = reinterpret_cast<const std::uint64_t*>(memory.own_view(pool.gpu_ptbl_addr[2], 2 * 4096));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], pool.gpu_node_addr[2]);
  EXPECT_EQ(table[13], pool.gpu_node_addr[2] + 13 * 4096);

  const auto prealloc = memory.prealloc_addresses();
  // The gaps show 4096-byte pages at first, a 65536-byte step from slot 512 to 513, and 4096-byte
  // pages again up to slot 5220. Slot 5221 holds no address, and the register spaces lie above the
  // last page.
  ASSERT_EQ(prealloc.size(), 5480u);
  EXPECT_EQ(prealloc[1] - prealloc[0], 4096u);
  EXPECT_EQ(prealloc[513] - prealloc[512], 65536u);
  EXPECT_EQ(prealloc[5220] - prealloc[5219], 4096u);
  EXPECT_EQ(prealloc[5221], 0u);
  EXPECT_TRUE(memory.contains(prealloc[5220], 4096));
  EXPECT_GT(memory.register_space(0), prealloc[5220]);
}

TEST(SimDmaMemory, EachMappingIsAFreshViewOfTheSameBytes) {
  SimDmaMemory memory;
  const std::uint64_t page = memory.prealloc_addresses()[0];
  // Mapping the same page twice gives two distinct addresses over one backing. A write through one
  // is read through the other, and each mapping counts as live on its own.
  const auto a = memory.map(page, 4096);
  const auto b = memory.map(page, 4096);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::memcpy(reinterpret_cast<void*>(*a), "shared", 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(*b), "shared");
  EXPECT_EQ(memory.live_mappings(), 2u);

  // Only exactly what was mapped is unmapped.
  EXPECT_FALSE(memory.unmap(page, *a + 4096, 4096));
  EXPECT_FALSE(memory.unmap(page, *a, 8192));
  EXPECT_FALSE(memory.unmap(page + 4096, *a, 4096));
  EXPECT_TRUE(memory.unmap(page, *a, 4096));
  EXPECT_FALSE(memory.unmap(page, *a, 4096));
  EXPECT_EQ(memory.live_mappings(), 1u);
}

TEST(SimDmaMemory, RangesOutsideTheDriversMemoryAreRefused) {
  SimDmaMemory memory;
  // 0x1000 lies below kPhysicalBase, and a zero length is refused even at the base. Two spaces'
  // worth from space 31 runs past its end, while one page inside that space maps.
  EXPECT_FALSE(memory.map(0x1000, 4096));
  EXPECT_FALSE(memory.map(SimDmaMemory::kPhysicalBase, 0));
  EXPECT_FALSE(memory.map(memory.register_space(31), 2 * SimDmaMemory::kRegisterSpaceBytes));
  EXPECT_TRUE(memory.map(memory.register_space(31) + 4096, 4096));
}

}  // namespace
}  // namespace vorna::sim

namespace vorna::sim {
namespace {

TEST(SimDmaMemory, AControllersRegisterSpaceBecomesDriverMemoryWhereverItLies) {
  SimDmaMemory memory;
  const std::uint64_t registers = 0xF000000000ull | (0x030000ull << 14);
  // Before it is attached, this address is not driver memory.
  EXPECT_FALSE(memory.contains(registers + 4096, 4096));
  ASSERT_TRUE(memory.attach_register_space(registers));
  // Attaching the same space again succeeds without taking another slot, since the loop below
  // still fits kRegisterSpaces spaces in all.
  ASSERT_TRUE(memory.attach_register_space(registers));  // the same space again
  const auto doorbells = memory.map(registers + 4096, 4096);
  ASSERT_TRUE(doorbells);
  *reinterpret_cast<std::uint32_t*>(*doorbells + 8) = 17;  // a submission tail doorbell
  // The value written through the mapping is read back at the same physical address through
  // own_view.
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(memory.own_view(registers + 4096 + 8, 4)), 17u);
  EXPECT_FALSE(memory.map(registers + 4096, SimDmaMemory::kRegisterSpaceBytes));  // past its end

  // The first space plus these make kRegisterSpaces attached spaces, so one more is refused.
  for (int i = 1; i < SimDmaMemory::kRegisterSpaces; ++i) {
    ASSERT_TRUE(memory.attach_register_space(registers + static_cast<std::uint64_t>(i) * 0x10000));
  }
  EXPECT_FALSE(memory.attach_register_space(registers + 0x1000000));
}

}  // namespace
}  // namespace vorna::sim
