// The device tables uploaded at activation.
#include "vornaserver/gpu/gpu_tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/gpu/gpu_machine_test.h"
#include "vornaserver/gpu/nvme_qps.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;
using sim::GpuCall;
using spdlog::level::err;

// TearDown releases the uploaded tables before the machine goes, since they are device
// allocations.
class GpuTablesTest : public test::GpuMachineTest {
 protected:
  void TearDown() override {
    release_gpu_tables();
    test::GpuMachineTest::TearDown();
  }
  template <class T>
  T symbol_value(DevSymbol s, std::size_t index = 0) {
    // Copied out with memcpy because symbol memory is raw bytes with no alignment promise for T.
    T v;
    std::memcpy(&v, sim_gpu().symbol_memory(s) + index * sizeof(T), sizeof(T));
    return v;
  }
  int init() { return init_gpu_device_tables(space->pool_info(), space->addr_offs(), gpu->bar1_base()); }
};

TEST_F(GpuTablesTest, UploadsTheTablesAndEachNodesPageAddresses) {
  // A value put in the host queue pairs before init shows up in the device symbol, proving the
  // whole table is uploaded.
  nvme_qps_host()[2080].queue_id = 77;
  ASSERT_EQ(init(), 0);
  const DmaPoolInfo& pool = space->pool_info();
  EXPECT_EQ(std::memcmp(sim_gpu().symbol_memory(DevSymbol::dma_pool), &pool, sizeof pool), 0);
  EXPECT_EQ(std::memcmp(sim_gpu().symbol_memory(DevSymbol::addr_offs), space->addr_offs().data(), 4096), 0);
  const auto* qps = reinterpret_cast<const NvmeQueuePair*>(sim_gpu().symbol_memory(DevSymbol::nvme_qps));
  EXPECT_EQ(qps[2080].queue_id, 77);
  EXPECT_EQ(qps[0].initialised, 0xFF);

  const auto& buffers = gpu_page_table_buffers();
  for (int n = 0; n < kDmaPoolMaxNodes; ++n) {
    const auto i = static_cast<std::size_t>(n);
    EXPECT_EQ(symbol_value<std::uint64_t>(DevSymbol::kern_paddr_tbls, i), buffers.kern[i]) << n;
    EXPECT_EQ(symbol_value<std::uint64_t>(DevSymbol::gpu_paddr_tbls, i), buffers.gpu[i]) << n;
    // Only nodes 0 and 3, the ones machine_yaml lists, get buffers.
    EXPECT_EQ(buffers.kern[i] != 0, n == 0 || n == 3) << n;
  }
  // Each buffer holds the table the driver keeps after the node's data pages:
  // there the page addresses of that data.
  for (const int n : {0, 3}) {
    const auto i = static_cast<std::size_t>(n);
    // Node 0's kernel pool has 8 pages of which 6 are data, leaving 2 pages of table; the GPU pool
    // has 16 and 13, leaving 3.
    const auto* kern = reinterpret_cast<const std::uint64_t*>(sim_gpu().host_view(buffers.kern[i], 2 * 4096));
    ASSERT_NE(kern, nullptr);
    EXPECT_EQ(kern[0], pool.kern_node_addr[i]);
    // Entry i is the address of the node's i-th page, 4096 bytes apart.
    EXPECT_EQ(kern[5], pool.kern_node_addr[i] + 5 * 4096);
    const auto* gpu_table =
        reinterpret_cast<const std::uint64_t*>(sim_gpu().host_view(buffers.gpu[i], 3 * 4096));
    ASSERT_NE(gpu_table, nullptr);
    EXPECT_EQ(gpu_table[12], pool.gpu_node_addr[i] + 12 * 4096);
    // Exactly (pages - data pages) pages each.
    EXPECT_EQ(sim_gpu().host_view(buffers.kern[i], 2 * 4096 + 1), nullptr);
  }
  for (const auto s : {DevSymbol::bar1_paddr_base, DevSymbol::bar1_gaddr_base, DevSymbol::bar1_page_nr,
                       DevSymbol::bar1_paddr_tbl, DevSymbol::bar1_gaddr_pdprp, DevSymbol::bar1_gaddr_pdp2p}) {
    EXPECT_EQ(symbol_value<std::uint64_t>(s), 0u);
  }
  ASSERT_EQ(sim_gpu().launches().size(), 1u);
  EXPECT_EQ(sim_gpu().launches()[0].args.kernel(), gpu_rt::DevKernel::f81);

  // Two nodes, each with a kernel and a GPU buffer, make the four frees of release.
  const int freed = sim_gpu().calls(GpuCall::kFree);
  release_gpu_tables();
  for (const auto p : gpu_page_table_buffers().kern) EXPECT_EQ(p, 0u);
  EXPECT_EQ(sim_gpu().calls(GpuCall::kFree) - freed, 4);
}

TEST_F(GpuTablesTest, EachFailedStepIsReportedAndFreesTheBuffers) {
  struct Case {
    GpuCall call;
    int after;
    int result;
    const char* message;  // null: no log
  };
  // After the three fixed copies, each node's buffer is allocated and filled; the six bar1 symbols
  // take copies 5 through 10. -5 marks a failed copy, -12 a failed allocation, and the buffer
  // steps fail without logging.
  const Case cases[] = {
      {GpuCall::kMemcpyToSymbol, 0, -5, "Unable to copy VORNA_DMA_Pool to device memory"},
      {GpuCall::kMemcpyToSymbol, 1, -5, "Unable to copy dmapool_paddr to device memory"},
      {GpuCall::kMemcpyToSymbol, 2, -5, "Unable to copy nvme_qps to device memory"},
      {GpuCall::kMalloc, 2, -12, nullptr},
      {GpuCall::kMemcpyHostToDevice, 1, -5, nullptr},
      {GpuCall::kMemcpyToSymbol, 3, -5, "Unable to copy kern_apddr_tbls to device memory"},
      {GpuCall::kMemcpyToSymbol, 4, -5, "Unable to copy gpu_apddr_tbls to device memory"},
      {GpuCall::kMemcpyToSymbol, 5, -5, "Unable to copy bar1_paddr to device memory"},
      {GpuCall::kMemcpyToSymbol, 10, -5, "Unable to copy bar1_pdp2p to device memory"},
  };
  for (const auto& c : cases) {
    log.clear();
    sim_gpu().faults().clear();
    sim_gpu().faults().fail(c.call, gpu_rt::err::kInvalidValue, 1, c.after);
    const int allocated = sim_gpu().calls(GpuCall::kMalloc);
    const int freed = sim_gpu().calls(GpuCall::kFree);
    EXPECT_EQ(init(), c.result) << c.after;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(err, c.message)) << c.message;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.after;
    }
    // A failed malloc counts as a call but allocates nothing, so it needs no free.
    const int failed = c.call == GpuCall::kMalloc ? 1 : 0;
    EXPECT_EQ(sim_gpu().calls(GpuCall::kFree) - freed, sim_gpu().calls(GpuCall::kMalloc) - allocated - failed);
    for (const auto p : gpu_page_table_buffers().gpu) EXPECT_EQ(p, 0u);
  }
  // The initialisation kernel runs only after every upload succeeded, so no case launches it.
  EXPECT_TRUE(sim_gpu().launches().empty());
}

TEST_F(GpuTablesTest, AnInitialisationKernelFailureDoesNotFailTheUpload) {
  sim_gpu().faults().fail(GpuCall::kLaunchKernel, gpu_rt::err::kLaunchOutOfResources);
  // Only the launch of the initialisation kernel fails; the upload before it stands and init still
  // returns 0.
  EXPECT_EQ(init(), 0);
}

}  // namespace
}  // namespace vorna
