#include "vornaserver/gpu/engine/dma_translate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vornaserver/gpu/engine/cpu_env.h"

namespace vorna::engine {
namespace {

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Two listed nodes (5 and 2) of four data pages each, whose page tables give
// bus addresses unlike any other address; node 2's GPU node is not mapped.
struct Tables {
  static constexpr std::uint64_t kDriver5 = 0x10'0000'0000ull;
  static constexpr std::uint64_t kDriver2 = 0x20'0000'0000ull;
  static constexpr std::uint64_t kGpuDriver5 = 0x30'0000'0000ull;

  Tables() : pool(std::make_unique<DmaPoolInfo>()), offs(kAddrOffsCount, kAddrOffsUnmapped) {
    std::memset(pool.get(), 0, sizeof(DmaPoolInfo));
    pool->node_count = 2;
    pool->node_list[0] = 5;
    pool->node_list[1] = 2;
    pool->kern_node_data_pages = 4;
    pool->kern_node_pages = 5;
    pool->gpu_node_data_pages = 4;
    pool->gpu_node_pages = 5;
    pool->kern_node_addr[5] = kDriver5;
    pool->kern_node_addr[2] = kDriver2;
    pool->gpu_node_addr[5] = kGpuDriver5;
    pool->gpu_node_addr[2] = 0x40'0000'0000ull;
    offs[kAddrOffsKernDevice + 5] = static_cast<std::int64_t>(address_of(memory5) - kDriver5);
    offs[kAddrOffsKernDevice + 2] = static_cast<std::int64_t>(address_of(memory2) - kDriver2);
    offs[kAddrOffsGpuDevice + 5] = static_cast<std::int64_t>(address_of(gpu5) - kGpuDriver5);
    for (int i = 0; i < 4; ++i) {
      table5[i] = 0x7500'0000'0000ull + 0x10000ull * i;  // pages need not be contiguous on the bus
      table2[i] = 0x7200'0000'0000ull + 0x1000ull * i;
      gpu_table5[i] = 0x7f00'0000'0000ull + 0x1000ull * i;
    }
    kern_tables[5] = address_of(table5);
    kern_tables[2] = address_of(table2);
    gpu_tables[5] = address_of(gpu_table5);
    gpu_tables[2] = address_of(gpu_table5);  // mapped table, unmapped node
  }
  DmaTables view() const { return DmaTables{pool.get(), offs.data(), kern_tables, gpu_tables}; }

  alignas(4096) std::uint8_t memory5[4 * 4096] = {};
  alignas(4096) std::uint8_t memory2[4 * 4096] = {};
  alignas(4096) std::uint8_t gpu5[4 * 4096] = {};
  std::uint64_t table5[4];
  std::uint64_t table2[4];
  std::uint64_t gpu_table5[4];
  std::uint64_t kern_tables[kDmaPoolMaxNodes] = {};
  std::uint64_t gpu_tables[kDmaPoolMaxNodes] = {};
  std::unique_ptr<DmaPoolInfo> pool;
  std::vector<std::int64_t> offs;
};

TEST(DmaTranslateTest, KernelPoolPagesResolveThroughTheirNodesTables) {
  auto t = std::make_unique<Tables>();
  const CpuEnv env;
  struct Case {
    std::uint64_t driver;
    std::uint8_t* data;
    std::uint64_t bus;
  };
  const Case cases[] = {
      {Tables::kDriver5, t->memory5, 0x7500'0000'0000ull},
      {Tables::kDriver5 + 3 * 4096, t->memory5 + 3 * 4096, 0x7500'0003'0000ull},
      {Tables::kDriver2 + 4096, t->memory2 + 4096, 0x7200'0000'1000ull},
      // Outside the data pages, before a node, between nodes, not aligned.
      {Tables::kDriver5 + 4 * 4096, nullptr, 0},
      {Tables::kDriver5 - 4096, nullptr, 0},
      {Tables::kDriver2 + 0x1'0000'0000ull, nullptr, 0},
      {Tables::kDriver2 + 8, nullptr, 0},
      {0, nullptr, 0},
  };
  for (const Case& c : cases) {
    const DmaPage page = kern_pool_page(env, t->view(), c.driver);
    EXPECT_EQ(page.data, c.data) << std::hex << c.driver;
    EXPECT_EQ(page.bus, c.bus) << std::hex << c.driver;
  }

  // Counts and numbers from the driver are bounded: a node count past the
  // list, a listed node number past the table, an unmapped node.
  t->pool->node_count = 1000;
  EXPECT_EQ(kern_pool_page(env, t->view(), Tables::kDriver2).data, t->memory2);
  t->pool->node_list[1] = 200;
  EXPECT_EQ(kern_pool_page(env, t->view(), Tables::kDriver2).data, nullptr);
  t->pool->node_list[1] = 2;
  t->offs[kAddrOffsKernDevice + 2] = kAddrOffsUnmapped;
  EXPECT_EQ(kern_pool_page(env, t->view(), Tables::kDriver2).data, nullptr);
  // Data pages the table cannot describe (a node all data, no table).
  t->pool->kern_node_data_pages = 5;
  EXPECT_EQ(kern_pool_page(env, t->view(), Tables::kDriver5).data, nullptr);
}

TEST(DmaTranslateTest, ScratchPagesAreTheGpuPoolsDataPagesInListOrder) {
  auto t = std::make_unique<Tables>();
  const CpuEnv env;
  for (std::uint64_t i = 0; i < 4; ++i) {
    const DmaPage page = gpu_pool_page(env, t->view(), i);
    EXPECT_EQ(page.data, t->gpu5 + i * 4096) << i;
    EXPECT_EQ(page.bus, 0x7f00'0000'0000ull + i * 4096) << i;
  }
  // The second listed node (2) is not mapped; nothing lies past it.
  EXPECT_EQ(gpu_pool_page(env, t->view(), 4).data, nullptr);
  EXPECT_EQ(gpu_pool_page(env, t->view(), 9).data, nullptr);
  EXPECT_EQ(gpu_pool_page(env, t->view(), ~std::uint64_t{0}).data, nullptr);
}

}  // namespace
}  // namespace vorna::engine
