/*
 * Tests DMASpace creation against a simulated kernel driver and GPU: it takes the DMA pool record
 * and the preallocated buffer addresses from the driver, maps the kernel and GPU pool node of each
 * listed node and then every buffer through the GPUDevice, and records per-node address offsets.
 * The fixture builds a small pool from YAML and exposes the driver's DMA state, its mapping count
 * and the device's mapping table. Cases check the offset table, buffer lookups and sizes, the
 * mapping order, teardown that keeps only the IPC page, and the undoing of earlier mappings when a
 * node, buffer or driver request fails.
 */
#include "vornaserver/gpu/dma_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/gpu/sim_gpu.h"
#include "vornaserver/platform/driver_requests.h"

namespace vorna {
namespace {

using spdlog::level::err;
using namespace driver;

class DmaSpaceTest : public test::DriverMachineTest {
 protected:
  // Small pool nodes keep the cases quick; `nodes` is the node list.
  std::string machine_yaml() const override {
    return "gpu:\n  compute_capability: '7.5'\n"
           "kernel_driver:\n  dma:\n    nodes: " + nodes_ +
           "\n    kern_node_pages: 8\n    kern_node_data_pages: 7\n"
           "    gpu_node_pages: 16\n    gpu_node_data_pages: 14\n";
  }
  // NVML is initialised before GPUDevice::Create; the log is cleared so each test sees only what
  // DMASpace writes.
  void SetUp() override {
    test::DriverMachineTest::SetUp();
    gpu_rt::api().nvml_init();
    gpu = GPUDevice::Create(h, 0);
    ASSERT_TRUE(gpu);
    log.clear();
  }
  // The device goes first, before the base tears down the machine it runs on.
  void TearDown() override {
    gpu.reset();
    test::DriverMachineTest::TearDown();
  }
  sim::SimDmaMemory& dma() {
    // with_state runs the lambda on the driver's state and returns its result.
    return *driver().with_state([](sim::DriverState& s) { return s.dma; });
  }
  // Buffer i in the driver's preallocation order; index 0 is the IPC page.
  std::uint64_t buffer(int i) { return dma().prealloc_addresses()[static_cast<std::size_t>(i)]; }
  std::size_t driver_mappings() {
    return driver().with_state([](sim::DriverState& s) { return s.mappings.size(); });
  }
  // The driver addresses of the live mappings.
  std::set<std::uint64_t> mapped() {
    std::set<std::uint64_t> out;
    for (const auto& [kernel, m] : gpu->mappings()) out.insert(kernel);
    return out;
  }

  // The node ids as a YAML list; their order is the order the pool nodes are mapped in.
  std::string nodes_ = "[5, 2]";
  std::shared_ptr<GPUDevice> gpu;
};

// The offset table has 512 entries in four bands of 128, indexed by node id: kernel node device
// offset, kernel node user offset, GPU node device offset, GPU node user offset. With nodes 5 and
// 2, 8 entries are set and the other 504 stay -1; node lengths are 8 and 16 pages of 4096 bytes.
TEST_F(DmaSpaceTest, MapsEveryNodeAndBufferAndRecordsTheOffsets) {
  auto space = DMASpace::Create(h, gpu);
  ASSERT_TRUE(space);
  const DmaPoolInfo& pool = space->pool_info();
  const auto& offs = space->addr_offs();
  for (const int n : {5, 2}) {
    const auto kern = gpu->mappings().at(pool.kern_node_addr[n]);
    EXPECT_EQ(offs[n], static_cast<std::int64_t>(kern.device - pool.kern_node_addr[n]));
    EXPECT_EQ(offs[128 + n], static_cast<std::int64_t>(kern.user - pool.kern_node_addr[n]));
    EXPECT_EQ(kern.length, 8u * 4096);
    const auto node = gpu->mappings().at(pool.gpu_node_addr[n]);
    EXPECT_EQ(offs[256 + n], static_cast<std::int64_t>(node.device - pool.gpu_node_addr[n]));
    EXPECT_EQ(offs[384 + n], static_cast<std::int64_t>(node.user - pool.gpu_node_addr[n]));
    EXPECT_EQ(node.length, 16u * 4096);
  }
  int unmapped = 0;
  for (const auto o : offs) unmapped += o == -1;
  EXPECT_EQ(unmapped, 512 - 8);
  // The offsets turn a driver address of a node into the GPU's view of it.
  const std::uint64_t in_node = pool.gpu_node_addr[2] + 3 * 4096;
  // A byte 3 pages into GPU node 2, moved by offs[256 + 2], must be the GPU address whose host
  // view is that byte moved by offs[384 + 2].
  auto* through_gpu = machine().gpu().host_view(in_node + static_cast<std::uint64_t>(offs[256 + 2]), 8);
  EXPECT_EQ(through_gpu, reinterpret_cast<std::uint8_t*>(in_node + static_cast<std::uint64_t>(offs[384 + 2])));

  // 4 pool nodes and every one of the 5221 buffers.
  EXPECT_EQ(machine().gpu().registrations().size(), 4u + 5221u);
  // Buffer layout: 0 the IPC page, 1–512 group SQs (4 groups of 128, second argument from 1),
  // 513–1024 group CQs, 1025–3104 SQs (32 by 65), 3105–5184 CQs, queue info from 5185, and the
  // doorbell pages up to the fourth at 5220.
  EXPECT_EQ(space->GetIpcPage().kernel, buffer(0));
  EXPECT_EQ(space->GetDgSQAddr(0, 1).kernel, buffer(1));
  EXPECT_EQ(space->GetDgSQAddr(3, 128).kernel, buffer(512));
  EXPECT_EQ(space->GetDgCQAddr(0, 1).kernel, buffer(513));
  EXPECT_EQ(space->GetSQAddr(0, 1, false).kernel, buffer(1025));
  EXPECT_EQ(space->GetSQAddr(31, 65, true).kernel, buffer(3104));
  EXPECT_EQ(space->GetCQAddr(31, 65, false).kernel, buffer(5184));
  EXPECT_EQ(space->GetQueueInfo(0).kernel, buffer(5185));
  EXPECT_EQ(space->GetDgDoorbellPage(3).kernel, buffer(5220));
  // Sizes: group SQ 64 KiB, group CQ 16 KiB, SQ 32 KiB, CQ 8 KiB.
  EXPECT_EQ(gpu->mappings().at(buffer(1)).length, 65536u);
  EXPECT_EQ(gpu->mappings().at(buffer(513)).length, 16384u);
  EXPECT_EQ(gpu->mappings().at(buffer(1025)).length, 32768u);
  EXPECT_EQ(gpu->mappings().at(buffer(3105)).length, 8192u);
  EXPECT_EQ(space->GetDgDoorbellPage(4), DmaAddr{});  // past the table

  // Going away unmaps everything but the IPC page.
  space.reset();
  // Only the IPC page stays: one device mapping, one driver mapping, one registration.
  EXPECT_EQ(mapped(), std::set<std::uint64_t>{buffer(0)});
  EXPECT_EQ(driver_mappings(), 1u);
  EXPECT_EQ(machine().gpu().registrations().size(), 1u);
  EXPECT_FALSE(log.mentions("Physical address not mapped"));
}

// Mappings are sorted by serial to get creation order: kernel then GPU node for each listed node,
// the IPC page, 512 group SQ/CQ pairs, 2080 SQ/CQ pairs, then buffers 5185–5220 in index order.
TEST_F(DmaSpaceTest, NodesThenTheIpcPageThenQueueBufferPairsThenDoorbells) {
  auto space = DMASpace::Create(h, gpu);
  ASSERT_TRUE(space);
  // The mappings in the order they were made.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_serial;
  for (const auto& [kernel, m] : gpu->mappings()) by_serial.emplace_back(m.serial, kernel);
  std::sort(by_serial.begin(), by_serial.end());
  std::vector<std::uint64_t> order;
  for (const auto& [serial, kernel] : by_serial) order.push_back(kernel);

  const DmaPoolInfo& pool = space->pool_info();
  std::vector<std::uint64_t> expected = {pool.kern_node_addr[5], pool.gpu_node_addr[5],
                                         pool.kern_node_addr[2], pool.gpu_node_addr[2], buffer(0)};
  for (int k = 0; k < 512; ++k) {
    expected.push_back(buffer(1 + k));
    expected.push_back(buffer(513 + k));
  }
  for (int k = 0; k < 2080; ++k) {
    expected.push_back(buffer(1025 + k));
    expected.push_back(buffer(3105 + k));
  }
  for (int i = 5185; i < 5221; ++i) expected.push_back(buffer(i));
  EXPECT_EQ(order, expected);
}

class EmptyPool : public DmaSpaceTest {
 protected:
  // nodes_ is set before the base SetUp so machine_yaml builds the pool with no nodes.
  void SetUp() override {
    nodes_ = "[]";
    DmaSpaceTest::SetUp();
  }
};

TEST_F(EmptyPool, NoNodesStillBuildsTheTable) {
  auto space = DMASpace::Create(h, gpu);
  ASSERT_TRUE(space);
  for (const auto o : space->addr_offs()) ASSERT_EQ(o, -1);
  // Only the 5221 buffers are registered, no pool nodes.
  EXPECT_EQ(machine().gpu().registrations().size(), 5221u);
}

TEST_F(DmaSpaceTest, AFailedPoolNodeUndoesTheNodesMappedBefore) {
  const DmaPoolInfo pool = dma().pool_info();
  // The second listed node (2): its kernel pool node maps, its GPU pool node does not.
  dma().refuse_next_map(pool.gpu_node_addr[2]);
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, "Failed to map GPU DMA pools from kernel"));
  EXPECT_TRUE(gpu->mappings().empty());
  EXPECT_EQ(driver_mappings(), 0u);
  EXPECT_FALSE(log.mentions("Physical address not mapped"));

  log.clear();
  dma().refuse_next_map(pool.kern_node_addr[5]);
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, "Failed to map Kern DMA pools from kernel"));
  EXPECT_TRUE(gpu->mappings().empty());
}

TEST_F(DmaSpaceTest, AFailedBufferUndoesTheTableSoFarButTheIpcPage) {
  // Buffer 600 is the group CQ of pair 87, so group SQs 1–88 and CQs 513–599 were mapped first: 88
  // + 87 buffer unmaps plus the 4 pool nodes, the IPC page kept.
  dma().refuse_next_map(buffer(600));
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, fmt::format("GPUDevice: failed to mmap {:p}", reinterpret_cast<void*>(buffer(600)))));
  // Entries 1 to 88 and 513 to 599 were mapped, then undone; the pools too.
  EXPECT_EQ(mapped(), std::set<std::uint64_t>{buffer(0)});
  EXPECT_EQ(driver_mappings(), 1u);
  const int unmaps = driver().handled(IOCTL_UNMAP_ADDR);
  EXPECT_EQ(unmaps, 88 + 87 + 4);
}

TEST_F(DmaSpaceTest, DriverFailuresEndTheCreation) {
  driver().faults().fail(IOCTL_GET_DMA_POOL, os::err::kGenFailure);
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, "Failed to get DMA pool from kernel"));

  // The preallocation request comes after the pool nodes are mapped, so its failure has mappings
  // to undo; the pool request failure above ends before any.
  driver().faults().fail(IOCTL_GET_PREALLOC_MEM, os::err::kGenFailure);
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, "Failed to get DMA addrs from kernel"));
  // The pool nodes mapped before are undone.
  EXPECT_TRUE(gpu->mappings().empty());
  EXPECT_EQ(driver_mappings(), 0u);
}

TEST_F(DmaSpaceTest, APoolRecordBeyondItsTablesIsRefused) {
  // The driver model answers with a node count of 129, above the 128 entries of each offset band;
  // Create must refuse before mapping anything.
  driver().set_model(IOCTL_GET_DMA_POOL, [](sim::DriverState& s, const sim::DriverRequest& r) {
    DmaPoolInfo pool = s.dma->pool_info();
    pool.node_count = 129;
    std::memcpy(r.output.data(), &pool, sizeof pool);
    return sim::DriverAnswer::ok(sizeof pool);
  });
  EXPECT_EQ(DMASpace::Create(h, gpu), nullptr);
  EXPECT_TRUE(log.contains(err, "Invalid DMA pool from kernel: 129 nodes"));
  EXPECT_TRUE(gpu->mappings().empty());
}

}  // namespace
}  // namespace vorna
