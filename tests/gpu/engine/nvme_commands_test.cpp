/*
 * Checks the NVMe helpers byte for byte. Read, write, flush and dataset-management submissions,
 * the range entry and the completion entry are compared with hand-built little-endian images. PRP
 * construction runs over one-page, two-page and list cases and over refused inputs. The queue
 * index, free-slot, doorbell and phase helpers are driven round a small ring. Expected images come
 * from expected(), which places byte runs into a zeroed entry, and from bytes_of(), which copies
 * out a struct's bytes.
 */
#include "vornaserver/gpu/engine/nvme_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vorna::engine {
namespace {

// Copies the object's bytes as stored, so the tests see the field order and byte order the device
// would read.
template <class T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// Returns a zeroed buffer of size bytes with each run copied in at its offset; where runs overlap,
// later ones overwrite earlier ones.
std::vector<std::uint8_t> expected(std::size_t size, std::initializer_list<std::pair<std::size_t, std::vector<std::uint8_t>>> at) {
  std::vector<std::uint8_t> out(size, 0);
  for (const auto& [offset, b] : at) std::copy(b.begin(), b.end(), out.begin() + static_cast<long>(offset));
  return out;
}

TEST(NvmeCommandsTest, ReadAndWriteEntriesHaveTheirBytesInPlace) {
  NvmeSubmission read{};
  // Opcode at byte 0, command id at 2, namespace at 4, PRP1 at 24, PRP2 at 32, starting LBA at 40
  // over two dwords. At 48 comes the block count less one, so 8 blocks give 7.
  ASSERT_TRUE(nvme_build_rw(kNvmeOpRead, 0x1234, 1, 0x0000000A'BCDEF012ull, 8,
                          PrpPair{0x1122334455667000ull, 0x0000000087654000ull}, &read));
  EXPECT_EQ(bytes_of(read),
            expected(64, {{0, {0x02, 0x00, 0x34, 0x12, 0x01, 0, 0, 0}},
                          {24, {0x00, 0x70, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
                          {32, {0x00, 0x40, 0x65, 0x87, 0, 0, 0, 0}},
                          {40, {0x12, 0xF0, 0xDE, 0xBC, 0x0A, 0, 0, 0}},
                          {48, {0x07, 0, 0, 0}}}));
  NvmeSubmission write{};
  // 65536 blocks is the most the zero-based 16-bit count holds, and it is stored as 0xFFFF.
  ASSERT_TRUE(nvme_build_rw(kNvmeOpWrite, 7, 3, 0, 65536, PrpPair{0x1000, 0}, &write));
  EXPECT_EQ(write.opcode, 0x01);
  EXPECT_EQ(write.cdw12, 0xFFFFu);

  NvmeSubmission unused{};
  // Zero blocks, 65537 blocks, and an opcode other than read or write are all refused.
  EXPECT_FALSE(nvme_build_rw(kNvmeOpRead, 1, 1, 0, 0, PrpPair{}, &unused));
  EXPECT_FALSE(nvme_build_rw(kNvmeOpRead, 1, 1, 0, 65537, PrpPair{}, &unused));
  EXPECT_FALSE(nvme_build_rw(kNvmeOpFlush, 1, 1, 0, 1, PrpPair{}, &unused));
}

TEST(NvmeCommandsTest, FlushAndDeallocateEntries) {
  EXPECT_EQ(bytes_of(nvme_build_flush(0xBEEF, 2)), expected(64, {{0, {0x00, 0x00, 0xEF, 0xBE, 0x02, 0, 0, 0}}}));

  NvmeSubmission trim{};
  // Three ranges listed at 0xABC000: the list address goes in PRP1, dword 10 holds the range count
  // less one (2), and dword 11 holds 0x04, the deallocate attribute of dataset management.
  ASSERT_TRUE(nvme_build_deallocate(9, 1, 3, 0xABC000, &trim));
  EXPECT_EQ(bytes_of(trim), expected(64, {{0, {0x09, 0x00, 0x09, 0x00, 0x01, 0, 0, 0}},
                                          {24, {0x00, 0xC0, 0xAB, 0, 0, 0, 0, 0}},
                                          {40, {0x02, 0, 0, 0, 0x04, 0, 0, 0}}}));
  // The range count must lie from 1 to 256, the most its zero-based byte can hold.
  EXPECT_FALSE(nvme_build_deallocate(9, 1, 0, 0, &trim));
  EXPECT_FALSE(nvme_build_deallocate(9, 1, 257, 0, &trim));

  // Attributes sit at byte 0, the length in blocks at 4, and the starting LBA at 8.
  const NvmeDsmRange range{0, 0x100, 0x0102030405060708ull};
  EXPECT_EQ(bytes_of(range), expected(16, {{4, {0x00, 0x01, 0, 0}}, {8, {8, 7, 6, 5, 4, 3, 2, 1}}}));
}

TEST(NvmeCommandsTest, CompletionEntryFieldsAndStatus) {
  const std::vector<std::uint8_t> raw = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0,
                                         0x05, 0x00, 0x02, 0x00, 0x34, 0x12, 0x03, 0x00};
  NvmeCompletion c{};
  std::memcpy(&c, raw.data(), sizeof c);
  EXPECT_EQ(c.result, 0x12345678u);
  EXPECT_EQ(c.sq_head, 5);
  EXPECT_EQ(c.sq_id, 2);
  EXPECT_EQ(c.command_id, 0x1234);
  // Status 0x0003: bit 0 is the phase tag, and the code in the bits above it is 1.
  EXPECT_EQ(c.status & kNvmePhaseBit, 1);
  EXPECT_EQ(nvme_status_code(c.status), 1);  // invalid opcode
}

TEST(NvmeCommandsTest, PrpsForOneTwoAndManyPages) {
  std::vector<std::uint64_t> pages;
  // Pages lie 0x3000 apart, so no two are adjacent and each list entry must name its own page.
  for (std::uint64_t i = 0; i < 600; ++i) pages.push_back(0x100000000ull + i * 0x3000);
  // Page-aligned and static. It is cleared before each case so that entries left by a longer case
  // can't satisfy the zero check.
  alignas(4096) static std::uint64_t list[kPrpListEntries];
  struct Case {
    std::uint32_t offset, bytes;
    bool built;
    std::uint64_t prp1, prp2;
    std::uint32_t list_entries;
  };
  // From offset 512, 3584 bytes end exactly at the first page's edge, and 4 more spill into a
  // second page. A third page needs the list at 0xF000. From offset 4092, the largest transfer
  // reaches one page more and fills all 512 list entries. Oversize, empty, offset 2 and offset
  // 4096 are refused.
  const Case cases[] = {
      {0, 4096, true, pages[0], 0, 0},
      {512, 3584, true, pages[0] + 512, 0, 0},
      {512, 3588, true, pages[0] + 512, pages[1], 0},
      {0, 8192, true, pages[0], pages[1], 0},
      {0, 8196, true, pages[0], 0xF000, 2},
      {0, kNvmeMaxTransferBytes, true, pages[0], 0xF000, 511},
      {4092, kNvmeMaxTransferBytes, true, pages[0] + 4092, 0xF000, 512},
      {0, kNvmeMaxTransferBytes + 1, false, 0, 0, 0},
      {0, 0, false, 0, 0, 0},
      {2, 512, false, 0, 0, 0},
      {4096, 512, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::memset(list, 0, sizeof list);
    // Seeded with 1s so a refused build can be seen to leave the pair untouched.
    PrpPair prps{1, 1};
    ASSERT_EQ(build_prps(pages.data(), c.offset, c.bytes, list, 0xF000, &prps), c.built) << c.offset << "+" << c.bytes;
    if (!c.built) {
      EXPECT_EQ(prps.prp1, 1u) << "nothing written";
      continue;
    }
    EXPECT_EQ(prps.prp1, c.prp1);
    EXPECT_EQ(prps.prp2, c.prp2);
    for (std::uint32_t i = 0; i < kPrpListEntries; ++i) {
      // Past the entries the transfer needs, the list must stay zero.
      ASSERT_EQ(list[i], i < c.list_entries ? pages[i + 1] : 0) << i;
    }
  }
  PrpPair prps{};
  // Three pages need a list, so the build fails without a list buffer, and also with the list bus
  // address 0xF008, which is not at a 4 KiB boundary.
  EXPECT_FALSE(build_prps(pages.data(), 0, 12288, nullptr, 0, &prps));
  EXPECT_FALSE(build_prps(pages.data(), 0, 12288, list, 0xF008, &prps));
}

// A consumer and a producer going round a small queue several times: the
// phase it expects flips at each wrap, doorbells carry the indices.
TEST(NvmeCommandsTest, QueueIndicesWrapAndThePhaseFlips) {
  // At depth 4 a full queue holds 3 entries; one slot stays empty so that equal head and tail mean
  // empty. Eleven rounds move 33 entries, and the indices wrap eight times.
  constexpr std::uint32_t kDepth = 4;
  std::vector<std::uint16_t> status(kDepth, 0);  // a zeroed completion queue
  std::uint16_t producer_phase = 1;
  std::uint32_t producer = 0;
  CqCursor consumer = cq_start();
  std::uint32_t sq_head = 0, sq_tail = 0;
  for (int round = 0; round < 11; ++round) {
    EXPECT_EQ(sq_free_slots(sq_head, sq_tail, kDepth), kDepth - 1);
    for (std::uint32_t i = 0; i < kDepth - 1; ++i) sq_tail = queue_next(sq_tail, kDepth);
    EXPECT_EQ(sq_free_slots(sq_head, sq_tail, kDepth), 0u);
    EXPECT_EQ(queue_used(sq_head, sq_tail, kDepth), kDepth - 1);
    EXPECT_EQ(sq_tail_doorbell_value(sq_tail), sq_tail);

    for (std::uint32_t i = 0; i < kDepth - 1; ++i) {
      // Before the producer writes a slot, the slot still carries the old phase (0 at first, from
      // the zeroed queue), so it must not read as ready.
      ASSERT_FALSE(cq_entry_ready(status[consumer.head], consumer));
      status[producer] = static_cast<std::uint16_t>(producer_phase);
      producer = queue_next(producer, kDepth);
      // The producer's phase flips each time its index wraps to 0, and the consumer must follow
      // the same flips.
      if (producer == 0) producer_phase ^= 1;
      ASSERT_TRUE(cq_entry_ready(status[consumer.head], consumer));
      consumer = cq_advance(consumer, kDepth);
      sq_head = queue_next(sq_head, kDepth);
    }
    EXPECT_EQ(cq_head_doorbell_value(consumer), consumer.head);
    EXPECT_EQ(consumer.head, producer);
  }
  // Eight wraps give an even number of flips, so both phases end back at 1.
  EXPECT_EQ(consumer.phase, producer_phase);
  EXPECT_TRUE(queue_index_valid(kDgQueueDepth - 1, kDgQueueDepth));
  EXPECT_FALSE(queue_index_valid(kDriveQueueDepth, kDriveQueueDepth));
  EXPECT_EQ(kDriveQueueDepth, 512u);
  EXPECT_EQ(kDgQueueDepth, 1024u);
}

}  // namespace
}  // namespace vorna::engine
