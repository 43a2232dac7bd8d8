/*
 * Checks the host side of the NVMe queue-pair table that the GPU code reads. It covers how drive
 * and drive-group queues map to table slots, and how init_nvme_qp fills one descriptor and clears
 * its queue buffers. It also covers how upload_nvme_qps copies chosen host descriptors into the
 * simulated GPU's nvme_qps symbol. The slot and init cases need no machine. The upload cases run
 * on a simulated machine and reset the host copy to its unset pattern before and after each case,
 * so marks never carry over. Failures are injected through the GPU's fault table and checked
 * through the return value and the captured log.
 */
#include "vornaserver/gpu/nvme_qps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

using gpu_rt::DevSymbol;
using sim::GpuCall;

// The expected numbers fit drive d, queue q at d*65+q-1 and drive group g, queue q at
// 2080+g*128+q-1. For example, 31*65+64 = 2079 and 2080+3*128+127 = 2591. 0x51000 is 331776, which
// is 2592 × 128.
TEST(NvmeQueuePairNumbers, DrivesThenDriveGroups) {
  EXPECT_EQ(drive_queue_pair_number(0, 1), 0);
  EXPECT_EQ(drive_queue_pair_number(31, 65), 2079);
  EXPECT_EQ(dg_queue_pair_number(0, 1), 2080);
  EXPECT_EQ(dg_queue_pair_number(3, 128), 2591);
  EXPECT_EQ(kNvmeQueuePairCount * sizeof(NvmeQueuePair), 0x51000u);
}

// Buffers larger than a queue's, so that clearing too much shows.
struct QueueBuffers {
  // Filled with non-zero bytes and 64 bytes longer than a drive-group queue, so a clear that runs
  // past the queue's size shows up in zeroed().
  std::vector<std::uint8_t> sq = std::vector<std::uint8_t>(kDgSqBytes + 64, 0xAB);
  std::vector<std::uint8_t> cq = std::vector<std::uint8_t>(kDgCqBytes + 64, 0xCD);
  // A DmaAddr is {user, device, kernel}. The user part is the host buffer's own address, which
  // lets init_nvme_qp clear the buffer from the host.
  DmaAddr sq_addr() { return {reinterpret_cast<std::uint64_t>(sq.data()), 0x5000'0000, 0x1'0000'0000}; }
  DmaAddr cq_addr() { return {reinterpret_cast<std::uint64_t>(cq.data()), 0x6000'0000, 0x1'0001'0000}; }
  // Counts the leading zero bytes. Because the fill is non-zero, this is the length init_nvme_qp
  // cleared.
  std::size_t zeroed(const std::vector<std::uint8_t>& b) {
    std::size_t n = 0;
    while (n < b.size() && b[n] == 0) ++n;
    return n;
  }
};

TEST(InitNvmeQp, DriveGroupQueueWithStrideFour) {
  QueueBuffers buffers;
  const DmaAddr doorbells{0x7f00'0000'0000, 0x4000'0000'0000, 0x2'0000'0000};
  NvmeQueuePair qp;
  // Every byte starts at 0xFF, so the checks below tell the bytes init writes from those it
  // leaves.
  std::memset(&qp, 0xFF, sizeof qp);
  init_nvme_qp(qp, 5, 4, doorbells, buffers.sq_addr(), buffers.cq_addr(), kDgQueueKind);

  EXPECT_EQ(qp.sq_kernel, 0x1'0000'0000u);
  // Queue 5 with stride 4: the sq doorbell is at 2*5*4 = 40 and the cq doorbell at (2*5+1)*4 = 44.
  // Both are added to the device and user doorbell bases alike.
  EXPECT_EQ(qp.sq_doorbell_device, doorbells.device + 40);
  EXPECT_EQ(qp.sq_doorbell_user, doorbells.user + 40);
  EXPECT_EQ(qp.cq_kernel, 0x1'0001'0000u);
  EXPECT_EQ(qp.cq_doorbell_device, doorbells.device + 44);
  EXPECT_EQ(qp.cq_doorbell_user, doorbells.user + 44);
  EXPECT_EQ(qp.sq_engine[0] | qp.sq_engine[1] | qp.cq_engine[0] | qp.cq_engine[1], 0u);
  EXPECT_EQ(qp.sq_device, 0x5000'0000u);
  EXPECT_EQ(qp.sq_user, buffers.sq_addr().user);
  EXPECT_EQ(qp.cq_device, 0x6000'0000u);
  EXPECT_EQ(qp.cq_user, buffers.cq_addr().user);
  EXPECT_EQ(qp.queue_id, 5);
  EXPECT_EQ(qp.initialised, 1);
  // The bytes that belong to the GPU code are left alone.
  EXPECT_EQ(qp.engine_98, 0xFF);
  EXPECT_EQ(qp.engine_100[27], 0xFF);
  EXPECT_EQ(buffers.zeroed(buffers.sq), kDgSqBytes);
  EXPECT_EQ(buffers.zeroed(buffers.cq), kDgCqBytes);
}

TEST(InitNvmeQp, DriveQueueClearsDriveSizedBuffers) {
  QueueBuffers buffers;
  NvmeQueuePair qp{};
  init_nvme_qp(qp, 65, 16, DmaAddr{0x1000, 0x2000, 0x3000}, buffers.sq_addr(), buffers.cq_addr(),
               kDriveQueueKind);
  // Queue 65, stride 16: 2*65*16 = 2080 past the user base 0x1000, and 131*16 = 2096 past the
  // device base 0x2000.
  EXPECT_EQ(qp.sq_doorbell_user, 0x1000u + 2 * 65 * 16);
  EXPECT_EQ(qp.cq_doorbell_device, 0x2000u + (2 * 65 + 1) * 16);
  // With kDriveQueueKind the cleared lengths follow the drive sizes, not the drive-group sizes.
  EXPECT_EQ(buffers.zeroed(buffers.sq), kDriveSqBytes);
  EXPECT_EQ(buffers.zeroed(buffers.cq), kDriveCqBytes);
}

TEST(InitNvmeQp, DoorbellOffsetsAreThirtyTwoBitProducts) {
  QueueBuffers buffers;
  NvmeQueuePair qp{};
  // 2 x 65535 x 0x10000 overflows 32 bits; the offset wraps as the GPU code expects.
  init_nvme_qp(qp, 0xFFFF, 0x10000, DmaAddr{0, 0x1'0000'0000, 0}, buffers.sq_addr(),
               buffers.cq_addr(), kDgQueueKind);
  // 2 × 0xFFFF × 0x10000 is 0x1FFFE0000. Kept to 32 bits it is 0xFFFE0000, which is then added to
  // the 64-bit base 0x1'0000'0000.
  EXPECT_EQ(qp.sq_doorbell_device, 0x1'0000'0000u + static_cast<std::uint32_t>(2u * 0xFFFFu * 0x10000u));
}

class UploadNvmeQps : public test::SimMachineTest {
 protected:
  // Resets the host copy after the base fixture is up. TearDown resets it again before the base
  // goes, so the next case starts from the unset pattern.
  void SetUp() override {
    test::SimMachineTest::SetUp();
    fill_nvme_qps_unset();
  }
  void TearDown() override {
    fill_nvme_qps_unset();
    test::SimMachineTest::TearDown();
  }
  // Reads the table straight from the simulated GPU's symbol memory, so only what upload_nvme_qps
  // copied is seen.
  const NvmeQueuePair* device_table() {
    return reinterpret_cast<const NvmeQueuePair*>(machine().gpu().symbol_memory(DevSymbol::nvme_qps));
  }
  // Zeroes one host descriptor and sets only its queue id and initialised flag. This makes it
  // differ from both the unset pattern and the device's zeroed table.
  void mark(int d, std::uint16_t q) {
    auto host = nvme_qps_host();
    std::memset(&host[static_cast<std::size_t>(d)], 0, sizeof(NvmeQueuePair));
    host[static_cast<std::size_t>(d)].queue_id = q;
    host[static_cast<std::size_t>(d)].initialised = kQueuePairInitialised;
  }
  test::LogCapture log_;
};

TEST_F(UploadNvmeQps, TheHostCopyStartsUnset) {
  for (const auto& qp : nvme_qps_host()) {
    // Unset means every byte 0xFF: initialised reads 0xFF and sq_kernel reads all ones.
    ASSERT_EQ(qp.initialised, 0xFF);
    ASSERT_EQ(qp.sq_kernel, ~std::uint64_t{0});
  }
}

TEST_F(UploadNvmeQps, CopiesExactlyTheChangedDescriptors) {
  mark(0, 1);
  mark(2591, 128);
  mark(100, 36);  // changed, but not in the set
  // Only the listed indices are copied, with one host-to-device memcpy each: two calls here, none
  // for descriptor 100.
  EXPECT_EQ(upload_nvme_qps({0, 2591}), 0);
  EXPECT_EQ(device_table()[0].queue_id, 1);
  EXPECT_EQ(device_table()[2591].queue_id, 128);
  EXPECT_EQ(device_table()[2591].initialised, 1);
  EXPECT_EQ(device_table()[100].initialised, 0);
  EXPECT_EQ(machine().gpu().calls(GpuCall::kMemcpyHostToDevice), 2);
}

TEST_F(UploadNvmeQps, AnEmptySetCopiesNothing) {
  EXPECT_EQ(upload_nvme_qps({}), 0);
  EXPECT_EQ(machine().gpu().calls(GpuCall::kMemcpyHostToDevice), 0);
}

TEST_F(UploadNvmeQps, FailuresStopAtTheFirstAndKeepWhatWasCopied) {
  mark(3, 4);
  mark(7, 8);
  // The checks below show descriptor 3 arriving and 7 not, so the copies stop at the failed second
  // copy and upload_nvme_qps returns -5.
  machine().gpu().faults().fail(GpuCall::kMemcpyHostToDevice, gpu_rt::err::kInvalidValue, 1, 1);
  EXPECT_EQ(upload_nvme_qps({3, 7}), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "cudaMemcpy launch error"));
  EXPECT_EQ(device_table()[3].queue_id, 4);
  EXPECT_EQ(device_table()[7].queue_id, 0);

  // Each failing step returns -5 and logs its own message: the symbol lookup, the synchronize, and
  // an index past the last slot.
  machine().gpu().faults().fail(GpuCall::kGetSymbolAddress, gpu_rt::err::kInvalidSymbol);
  EXPECT_EQ(upload_nvme_qps({3}), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Unable to get symbol address of RAIDCmd pool"));

  machine().gpu().faults().fail(GpuCall::kDeviceSynchronize, gpu_rt::err::kIllegalAddress);
  EXPECT_EQ(upload_nvme_qps({3}), -5);
  // The log carries the numeric code of the error injected into the synchronize.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "cudaMemcpy result error 700"));

  // 2592 is one past 2591, the last drive-group slot.
  EXPECT_EQ(upload_nvme_qps({2592}), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Invalid nvme qp number 2592"));
}

}  // namespace
}  // namespace vorna
