// The byte layouts shared with the kernel driver and the GPU code: each field
// written through the struct must land at the bytes the other agents read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/gpu/shared/dma_addr.h"
#include "vornaserver/gpu/shared/dma_pool_info.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna {
namespace {

// Reads `size` little-endian bytes at `offset`.
std::uint64_t read_le(const void* base, std::size_t offset, std::size_t size) {
  // Builds the value byte by byte, lowest first, so the result does not depend on the host's byte
  // order. size must be at most 8.
  const auto* bytes = static_cast<const std::uint8_t*>(base) + offset;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// One expected field: a name for the failure message, its byte offset and size, and the value it
// must read back as.
struct FieldCase {
  std::string name;
  std::size_t offset;
  std::size_t size;
  std::uint64_t value;
};

TEST(IpcPage, EveryFieldLandsAtItsOffset) {
  auto page = std::make_unique<IPCPage>();
  // Zeroes every byte, padding included, so that the non-zero count at the end counts only bytes
  // that were written.
  std::memset(page.get(), 0, sizeof(IPCPage));
  // Each field gets its own non-zero value, so a field written at the wrong offset reads back
  // wrong.
  shared_store(&page->pending_work, std::uint64_t{0x0102030405060708});
  page->active_dg[0].bytes[0] = 0x11;
  // The expected offsets put active_dg at bytes 8 to 1159 and staged_dg at 1160 to 2311, 1152
  // bytes for each set of four records.
  page->active_dg[3].bytes[kIpcDgRecordSize - 1] = 0x12;
  page->staged_dg[0].bytes[kDgRecordMemberCount] = 0x13;
  page->staged_dg[3].bytes[kIpcDgRecordSize - 1] = 0x14;
  shared_store(&page->requested_version, std::uint64_t{0x1111222233334444});
  shared_store(&page->current_version, std::uint64_t{0x5555666677778888});
  shared_store(&page->pd_state[0], std::int32_t{3});
  shared_store(&page->pd_state[31], std::int32_t{6});
  shared_store(&page->pd_rebuild_pos[31], std::uint64_t{0xAABBCCDDEEFF0011});
  page->rebuild_members[0] = 7;
  shared_store(&page->cc_pos, std::uint64_t{0x123456789});
  shared_store(&page->cc_end, std::uint64_t{0x987654321});
  // read_le zero-extends, so -1 in 16 bits reads back as 0xFFFF, and assert_code's -77 reads back
  // as 0xFFFFFFB3.
  shared_store(&page->cc_dg_id, std::int16_t{-1});
  shared_store(&page->cc_event_pending, std::uint16_t{0xBEEF});
  shared_store(&page->rebuild_member_count, std::int32_t{2});
  // The expected offsets give the primary stamps 12 per block from byte 2768 and the secondary
  // stamps 32 per block from byte 3056.
  shared_store(&page->primary_stamps[primary_stamp_index(5, 11)], std::int32_t{0x01020304});
  shared_store(&page->secondary_stamps[secondary_stamp_index(2, 31)], std::int32_t{0x05060708});
  page->primary_flags[5] = 0x21;
  page->secondary_flags[95] = 0x22;
  shared_store(&page->primary_block_count, std::int32_t{6});
  shared_store(&page->dma_error_count[31], std::int32_t{9});
  shared_store(&page->assert_code, std::int32_t{-77});
  page->assert_reported = 1;

  const std::vector<FieldCase> cases = {
      {"pending_work", 0, 8, 0x0102030405060708},
      {"active_dg[0] first byte", 8, 1, 0x11},
      {"active_dg[3] last byte", 1159, 1, 0x12},
      {"staged_dg[0] member count", 1164, 1, 0x13},
      {"staged_dg[3] last byte", 2311, 1, 0x14},
      {"requested_version", 2312, 8, 0x1111222233334444},
      {"current_version", 2320, 8, 0x5555666677778888},
      {"pd_state[0]", 2328, 4, 3},
      {"pd_state[31]", 2452, 4, 6},
      {"pd_rebuild_pos[31]", 2704, 8, 0xAABBCCDDEEFF0011},
      {"rebuild_members[0]", 2712, 1, 7},
      {"cc_pos", 2744, 8, 0x123456789},
      {"cc_end", 2752, 8, 0x987654321},
      {"cc_dg_id", 2760, 2, 0xFFFF},
      {"cc_event_pending", 2762, 2, 0xBEEF},
      {"rebuild_member_count", 2764, 4, 2},
      {"primary stamp block 5 warp 11", 2768 + 4 * (12 * 5 + 11), 4, 0x01020304},
      {"secondary stamp block 2 warp 31", 3056 + 4 * (32 * 2 + 31), 4, 0x05060708},
      {"primary_flags[5]", 3445, 1, 0x21},
      {"secondary_flags[95]", 3541, 1, 0x22},
      {"primary_block_count", 3544, 4, 6},
      {"dma_error_count[31]", 3548 + 4 * 31, 4, 9},
      {"assert_code", 3676, 4, 0xFFFFFFB3},
      {"assert_reported", 3680, 1, 1},
  };
  // written adds up the bytes the cases cover.
  std::size_t written = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(read_le(page.get(), c.offset, c.size), c.value) << c.name;
    written += c.size;
  }
  // Nothing else moved: the bytes outside the cases are still zero.
  std::size_t nonzero = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(page.get());
  for (std::size_t i = 0; i < sizeof(IPCPage); ++i) nonzero += bytes[i] != 0;
  // Counts, not positions: the page may hold no more non-zero bytes than the cases cover.
  EXPECT_LE(nonzero, written);
  EXPECT_EQ(sizeof(IPCPage), 4096u);
}

// The run is over when requested_version differs from current_version or when assert_code is
// non-zero.
TEST(IpcPage, RunEndsWhenTheVersionsDifferOrTheGpuAsserted) {
  IPCPage page{};
  // A zeroed page has equal versions and no assert_code. Then 1 against 0 ends the run, 1 against
  // 1 does not, and assert_code 5 ends it even with equal versions.
  EXPECT_FALSE(run_is_over(&page));
  shared_store(&page.requested_version, std::uint64_t{1});
  EXPECT_TRUE(run_is_over(&page));
  shared_store(&page.current_version, std::uint64_t{1});
  EXPECT_FALSE(run_is_over(&page));
  shared_store(&page.assert_code, std::int32_t{5});
  EXPECT_TRUE(run_is_over(&page));
}

TEST(NvmeQueuePairLayout, FieldsLandAtTheirOffsets) {
  NvmeQueuePair qp;
  // Zeroed first, so each case reads only the bytes its field set.
  std::memset(&qp, 0, sizeof qp);
  qp.sq_kernel = 0x1000;
  qp.sq_doorbell_device = 0x2000;
  qp.sq_doorbell_user = 0x3000;
  // sq_engine[1] is expected at byte 28, a 4-byte value.
  qp.sq_engine[1] = 0x44;
  qp.cq_kernel = 0x5000;
  qp.cq_doorbell_device = 0x6000;
  qp.cq_doorbell_user = 0x7000;
  qp.cq_engine[1] = 0x88;
  qp.sq_device = 0x9000;
  qp.sq_user = 0xA000;
  qp.cq_device = 0xB000;
  qp.cq_user = 0xC000;
  qp.queue_id = 0x1234;
  qp.initialised = 1;
  // queue_id takes bytes 96 and 97, and initialised is at byte 99.
  const std::vector<FieldCase> cases = {
      {"sq kernel", 0, 8, 0x1000},        {"sq doorbell device", 8, 8, 0x2000},
      {"sq doorbell user", 16, 8, 0x3000}, {"u32 at 28", 28, 4, 0x44},
      {"cq kernel", 32, 8, 0x5000},       {"cq doorbell device", 40, 8, 0x6000},
      {"cq doorbell user", 48, 8, 0x7000}, {"u32 at 60", 60, 4, 0x88},
      {"sq device", 64, 8, 0x9000},       {"sq user", 72, 8, 0xA000},
      {"cq device", 80, 8, 0xB000},       {"cq user", 88, 8, 0xC000},
      {"queue id", 96, 2, 0x1234},        {"initialised", 99, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(read_le(&qp, c.offset, c.size), c.value) << c.name;
}

TEST(DmaPoolInfoLayout, FieldsLandAtTheirOffsets) {
  auto info = std::make_unique<DmaPoolInfo>();
  // Zeroed so each case reads back only its own field.
  std::memset(info.get(), 0, sizeof(DmaPoolInfo));
  info->node_count = 2;
  info->kern_node_data_pages = 511;
  info->gpu_node_data_pages = 1023;
  info->kern_node_pages = 512;
  info->gpu_node_pages = 1024;
  info->node_list[127] = 0x7F;
  info->kern_node_addr[127] = 0xA1;
  info->gpu_node_addr[0] = 0xB2;
  info->kern_ptbl_addr[1] = 0xC3;
  info->gpu_ptbl_addr[127] = 0xD4;
  // Each address array spans 1024 bytes, 128 entries of 8: the arrays start at 168, 1192, 2216 and
  // 3240.
  const std::vector<FieldCase> cases = {
      {"node count", 0, 4, 2},
      {"kern data pages", 4, 4, 511},
      {"gpu data pages", 8, 4, 1023},
      {"kern node pages", 12, 4, 512},
      {"gpu node pages", 16, 4, 1024},
      {"node_list[127]", 36 + 127, 1, 0x7F},
      {"kern node 127", 168 + 8 * 127, 8, 0xA1},
      {"gpu node 0", 1192, 8, 0xB2},
      {"kern table 1", 2216 + 8, 8, 0xC3},
      {"gpu table 127", 3240 + 8 * 127, 8, 0xD4},
  };
  for (const auto& c : cases) EXPECT_EQ(read_le(info.get(), c.offset, c.size), c.value) << c.name;
}

// The three parts are laid out as user, device, kernel at bytes 0, 8 and 16.
TEST(DmaAddrLayout, UserDeviceKernelInThatOrder) {
  const DmaAddr a{0x11, 0x22, 0x33};
  EXPECT_EQ(read_le(&a, 0, 8), 0x11u);
  EXPECT_EQ(read_le(&a, 8, 8), 0x22u);
  EXPECT_EQ(read_le(&a, 16, 8), 0x33u);
  EXPECT_TRUE(a.mapped());
  // With the kernel part zero and the other parts set, mapped() is false.
  EXPECT_FALSE((DmaAddr{0x11, 0x22, 0}).mapped());
}

}  // namespace
}  // namespace vorna
