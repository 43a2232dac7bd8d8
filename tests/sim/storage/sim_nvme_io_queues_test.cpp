// Simulated NVMe controllers serving their I/O queues, seen from the side
// that drives them: the test writes submission entries as the engine does,
// rings the doorbells and reads the completions back.
#include "vornaserver/sim/storage/sim_nvme_io_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "tests/support/driver_machine_test.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/storage/sim_nvme_prp.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kNamespaceBlocks = 8192;  // 4 MiB

NvmeControllerConfig controller_config() {
  NvmeControllerConfig c;
  c.id = "nvme0";
  c.mdts = 7;  // 512 KiB
  NvmeNamespaceConfig ns;
  ns.nsid = 1;
  ns.nsze = kNamespaceBlocks;
  ns.lba_formats = {{0, 9, 0}};
  c.namespaces = {ns};
  return c;
}

// The engine's side of one queue pair: where it writes entries and reads
// completions, through the driver's memory.
class QueueUser {
 public:
  QueueUser(SimDmaMemory& dma, const NvmeQueueSite& site) : dma_(dma), site_(site) {}

  void submit(const NvmeSubmission& c) {
    std::memcpy(dma_.own_view(site_.sq + std::uint64_t{tail_} * sizeof c, sizeof c), &c, sizeof c);
    tail_ = engine::queue_next(tail_, site_.depth);
  }
  void ring() { store(site_.sq_tail_doorbell, engine::sq_tail_doorbell_value(tail_)); }
  // Every completion ready now, in order; the head doorbell follows.
  std::vector<NvmeCompletion> reap() {
    std::vector<NvmeCompletion> out;
    for (;;) {
      NvmeCompletion e;
      auto* slot = dma_.own_view(site_.cq + std::uint64_t{cq_.head} * sizeof e, sizeof e);
      // The status first: its phase tag says the rest is there.
      e.status = std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
                     .load(std::memory_order_acquire);
      if (!engine::cq_entry_ready(e.status, cq_)) break;
      std::memcpy(&e, slot, offsetof(NvmeCompletion, status));
      out.push_back(e);
      phases_.push_back(e.status & kNvmePhaseBit);
      cq_ = engine::cq_advance(cq_, site_.depth);
    }
    store(site_.cq_head_doorbell, engine::cq_head_doorbell_value(cq_));
    return out;
  }
  const std::vector<int>& phases() const { return phases_; }

 private:
  void store(std::uint64_t address, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dma_.own_view(address, 4)))
        .store(value, std::memory_order_release);
  }
  SimDmaMemory& dma_;
  NvmeQueueSite site_;
  std::uint32_t tail_ = 0;
  engine::CqCursor cq_ = engine::cq_start();
  std::vector<int> phases_;
};

class ControllerQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<SimNvmeController>(controller_config(), dir.path());
    queues = std::make_unique<SimNvmeIoQueues>(
        dma, controller, [this] { return now; }, [this] {
          ++removals;
          controller->set_present(false);
        });
    const std::uint64_t doorbells = dma->prealloc_addresses()[dma_table::kFirstDriveDoorbell + 3];
    sites = drive_queue_sites(*dma, 3, 2, kDriveQueueDepth, doorbells, 4);
    queues->reset(sites);
    pool = dma->pool_info().kern_node_addr[0];
  }

  // Data page `i` of the kernel pool, and a pattern in it.
  std::uint64_t page(int i) const { return pool + kPage * static_cast<std::uint64_t>(i); }
  std::uint8_t* bytes(std::uint64_t address, std::uint64_t length) { return dma->own_view(address, length); }

  // A read or write of `blocks` at `lba` with its data `offset` bytes into
  // page `first_page` on; pages follow one another, the PRP list page after them.
  NvmeSubmission rw(std::uint8_t opcode, std::uint16_t id, std::uint64_t lba, std::uint32_t blocks,
                    int first_page, std::uint32_t offset = 0) {
    const std::uint32_t count = engine::prp_page_count(offset, blocks * kBlock);
    std::vector<std::uint64_t> pages(count);
    for (std::uint32_t i = 0; i < count; ++i) pages[i] = page(first_page + static_cast<int>(i));
    const std::uint64_t list = page(first_page + static_cast<int>(count));
    engine::PrpPair prps{};
    EXPECT_TRUE(engine::build_prps(pages.data(), offset, blocks * kBlock,
                                   reinterpret_cast<std::uint64_t*>(bytes(list, kPage)), list, &prps));
    NvmeSubmission c{};
    EXPECT_TRUE(engine::nvme_build_rw(opcode, id, 1, lba, blocks, prps, &c));
    return c;
  }

  // Runs `c` alone on queue 1 and gives its completion's status field.
  std::optional<std::uint16_t> run_one(QueueUser& user, const NvmeSubmission& c) {
    user.submit(c);
    user.ring();
    queues->serve();
    const auto done = user.reap();
    if (done.empty()) return std::nullopt;
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].command_id, c.command_id);
    return engine::nvme_status_code(done[0].status);
  }

  std::vector<std::uint8_t> backing_bytes(std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> out(length);
    EXPECT_EQ(controller->namespace_backing(1)->read(offset, out.data(), length), 0u);
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<SimDmaMemory> dma = std::make_shared<SimDmaMemory>(DmaLayout{{0}, 1024, 1023, 8, 7});
  std::shared_ptr<SimNvmeController> controller;
  std::chrono::steady_clock::time_point now{};
  int removals = 0;
  std::unique_ptr<SimNvmeIoQueues> queues;
  std::vector<NvmeQueueSite> sites;
  std::uint64_t pool = 0;
};

TEST_F(ControllerQueues, WritesAndReadsMoveTheBytesTheirPrpsDescribe) {
  struct Shape {
    const char* name;
    std::uint64_t lba;
    std::uint32_t blocks;
    std::uint32_t offset;  // into the first page
  };
  const Shape shapes[] = {
      {"one block", 7, 1, 0},
      {"two pages from inside the first", 100, 8, 3584},
      {"a PRP list", 1000, 40, 0},
      {"a PRP list from inside the first page", 2000, 255, 1024},
      {"the largest transfer", kNamespaceBlocks - 1024, 1024, 0},
  };
  QueueUser user(*dma, sites[0]);
  std::uint16_t id = 1;
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::uint64_t length = std::uint64_t{s.blocks} * kBlock;
    std::vector<std::uint8_t> pattern(length);
    for (std::size_t i = 0; i < length; ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + s.lba);
    std::memcpy(bytes(page(0) + s.offset, length), pattern.data(), length);
    EXPECT_EQ(run_one(user, rw(kNvmeOpWrite, id++, s.lba, s.blocks, 0, s.offset)), 0);
    EXPECT_EQ(backing_bytes(s.lba * kBlock, length), pattern);

    // Read back into other pages.
    std::memset(bytes(page(300), 140 * kPage), 0, 140 * kPage);
    EXPECT_EQ(run_one(user, rw(kNvmeOpRead, id++, s.lba, s.blocks, 300, s.offset)), 0);
    EXPECT_EQ(0, std::memcmp(bytes(page(300) + s.offset, length), pattern.data(), length));
  }
}

TEST_F(ControllerQueues, CompletionsCarryThePhaseOfEachPassAndTheQueuesPlaces) {
  // Three passes over the completion queue of queue 2, in batches that
  // straddle the wraps of both queues.
  QueueUser user(*dma, sites[1]);
  const std::uint32_t depth = sites[1].depth;
  std::vector<NvmeCompletion> done;
  std::uint16_t next_id = 0;
  while (done.size() < 3 * depth) {
    for (int i = 0; i < 300; ++i) user.submit(engine::nvme_build_flush(next_id++, 1));
    user.ring();
    EXPECT_TRUE(queues->serve());
    for (const auto& e : user.reap()) done.push_back(e);
  }
  for (std::size_t i = 0; i < done.size(); ++i) {
    ASSERT_EQ(done[i].command_id, i) << i;
    ASSERT_EQ(done[i].sq_id, 2);
    ASSERT_EQ(engine::nvme_status_code(done[i].status), 0);
    ASSERT_EQ(user.phases()[i], (i / depth) % 2 == 0 ? 1 : 0) << i;
    // The submission head as the controller saw it: past the command.
    ASSERT_EQ(done[i].sq_head, (i + 1) % depth) << i;
  }
  EXPECT_FALSE(queues->serve());  // nothing left
}

TEST_F(ControllerQueues, AFullCompletionQueueHoldsBackFurtherCommands) {
  QueueUser user(*dma, sites[0]);
  const std::uint32_t depth = sites[0].depth;
  // The completion queue takes depth - 1 entries before its head must move.
  for (std::uint16_t i = 0; i < depth - 1; ++i) user.submit(engine::nvme_build_flush(i, 1));
  user.ring();
  queues->serve();
  for (std::uint16_t i = 0; i < 5; ++i) user.submit(engine::nvme_build_flush(1000 + i, 1));
  user.ring();
  queues->serve();
  auto done = user.reap();  // frees the whole queue
  ASSERT_EQ(done.size(), depth - 1);
  queues->serve();
  done = user.reap();
  ASSERT_EQ(done.size(), 5u);
  EXPECT_EQ(done.front().command_id, 1000);
}

TEST_F(ControllerQueues, MalformedCommandsEndWithTheirStatusAndHarmNothing) {
  QueueUser user(*dma, sites[0]);
  auto with = [&](NvmeSubmission c, auto edit) {
    edit(c);
    return c;
  };
  const NvmeSubmission good = rw(kNvmeOpWrite, 9, 16, 8, 0);
  struct Case {
    const char* name;
    NvmeSubmission command;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"past the namespace's end", rw(kNvmeOpRead, 1, kNamespaceBlocks - 1, 2, 0), nvme_status::kLbaOutOfRange},
      {"an unknown namespace", with(good, [](auto& c) { c.nsid = 2; }), nvme_status::kInvalidNamespace},
      {"an unknown opcode", with(good, [](auto& c) { c.opcode = 0x7F; }), nvme_status::kInvalidOpcode},
      {"SGLs instead of PRPs", with(good, [](auto& c) { c.flags = 0x40; }), nvme_status::kInvalidField},
      {"more than the transfer limit", rw(kNvmeOpRead, 1, 0, 1025, 0), nvme_status::kInvalidField},
      {"data outside the driver's memory", with(good, [](auto& c) { c.prp1 = 0x2000; }),
       nvme_status::kDataTransferError},
      {"a misaligned data pointer", with(good, [](auto& c) { c.prp1 += 2; }), nvme_status::kInvalidPrpOffset},
      {"a second page inside a page",
       with(rw(kNvmeOpWrite, 1, 16, 16, 0), [&](auto& c) { c.prp2 = page(1) + 8; }),
       nvme_status::kInvalidPrpOffset},
      {"a list pointing outside the memory",
       with(rw(kNvmeOpWrite, 1, 0, 40, 0), [](auto& c) { c.prp2 = 0x3000; }), nvme_status::kDataTransferError},
  };
  const auto before = backing_bytes(0, 64 * kBlock);
  std::memset(bytes(page(0), 8 * kPage), 0xAB, 8 * kPage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_one(user, c.command), c.status);
  }
  EXPECT_EQ(backing_bytes(0, 64 * kBlock), before);
  EXPECT_EQ(run_one(user, good), 0);  // the queue goes on
}

TEST_F(ControllerQueues, DeallocateZeroesItsRangesAndFlushHasNothingToDo) {
  QueueUser user(*dma, sites[0]);
  std::memset(bytes(page(0), 2 * kPage), 0x5A, 2 * kPage);
  ASSERT_EQ(run_one(user, rw(kNvmeOpWrite, 1, 0, 16, 0)), 0);
  const NvmeDsmRange ranges[] = {{0, 3, 2}, {0, 2, 10}};
  std::memcpy(bytes(page(10), sizeof ranges), ranges, sizeof ranges);
  NvmeSubmission c{};
  ASSERT_TRUE(engine::nvme_build_deallocate(2, 1, 2, page(10), &c));
  EXPECT_EQ(run_one(user, c), 0);
  EXPECT_EQ(run_one(user, engine::nvme_build_flush(3, 1)), 0);
  const auto data = backing_bytes(0, 16 * kBlock);
  for (std::uint64_t block = 0; block < 16; ++block) {
    const bool gone = (block >= 2 && block < 5) || (block >= 10 && block < 12);
    EXPECT_EQ(data[block * kBlock], gone ? 0 : 0x5A) << block;
  }
  // A range past the end changes nothing.
  const NvmeDsmRange past[] = {{0, 1, 0}, {0, 2, kNamespaceBlocks - 1}};
  std::memcpy(bytes(page(10), sizeof past), past, sizeof past);
  ASSERT_TRUE(engine::nvme_build_deallocate(4, 1, 2, page(10), &c));
  EXPECT_EQ(run_one(user, c), nvme_status::kLbaOutOfRange);
  EXPECT_EQ(backing_bytes(0, 1)[0], 0x5A);
}

TEST_F(ControllerQueues, AMediaErrorFailsOnlyTheCommandsOfItsRange) {
  QueueUser user(*dma, sites[0]);
  controller->queue_faults().fail({QueueCall::kRead, 100, 8}, nvme_status::kUnrecoveredReadError, kAlways);
  struct Case {
    std::uint8_t opcode;
    std::uint64_t lba;
    std::uint32_t blocks;
    std::uint16_t status;
  };
  const Case cases[] = {
      {kNvmeOpRead, 96, 4, 0},
      {kNvmeOpRead, 98, 4, nvme_status::kUnrecoveredReadError},
      {kNvmeOpRead, 107, 1, nvme_status::kUnrecoveredReadError},
      {kNvmeOpRead, 108, 8, 0},
      {kNvmeOpWrite, 100, 8, 0},
  };
  std::uint16_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lba);
    EXPECT_EQ(run_one(user, rw(c.opcode, id++, c.lba, c.blocks, 0)), c.status);
  }
  EXPECT_EQ(run_one(user, engine::nvme_build_flush(id++, 1)), 0);
}

TEST_F(ControllerQueues, AControllerRemovedMidIoCompletesNothingMore) {
  QueueUser user(*dma, sites[0]);
  controller->queue_faults().fail({QueueCall::kRemove}, 0, 1, 1);
  for (std::uint16_t i = 0; i < 3; ++i) user.submit(engine::nvme_build_flush(i, 1));
  user.ring();
  queues->serve();
  const auto done = user.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].command_id, 0);
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(controller->present());
  user.submit(engine::nvme_build_flush(3, 1));
  user.ring();
  EXPECT_FALSE(queues->serve());
  EXPECT_TRUE(user.reap().empty());
}

TEST_F(ControllerQueues, ASlowCompletionComesWhenItsTimeHasCome) {
  QueueUser user(*dma, sites[0]);
  controller->queue_faults().fail({QueueCall::kSlow}, 50);
  user.submit(engine::nvme_build_flush(1, 1));
  user.submit(engine::nvme_build_flush(2, 1));
  user.ring();
  queues->serve();
  auto done = user.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].command_id, 2);
  now += std::chrono::milliseconds(49);
  queues->serve();
  EXPECT_TRUE(user.reap().empty());
  now += std::chrono::milliseconds(1);
  queues->serve();
  done = user.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].command_id, 1);
}

TEST(NvmeQueueFaultTargets, ReadTheControllerAndAnOptionalRange) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t first;
    std::uint64_t blocks;
  };
  const Case cases[] = {
      {"nvme0", true, 0, kEveryBlock},     {"nvme0@2048+16", true, 2048, 16},
      {"nvme0@0x10+1", true, 16, 1},      {"nvme0@5", false, 0, 0},
      {"nvme0@5+0", false, 0, 0},         {"nvme0@+5", false, 0, 0},
      {"@5+1", false, 0, 0},              {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = read_queue_fault_target(c.text);
    ASSERT_EQ(t.has_value(), c.valid);
    if (!t) continue;
    EXPECT_EQ(t->controller, "nvme0");
    EXPECT_EQ(t->first_block, c.first);
    EXPECT_EQ(t->blocks, c.blocks);
  }
}

// On the machine: a controller on the product driver, attached by the
// driver, serves its queues on its own with the doorbells in its register space.
class MachineControllerQueues : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
nvme_controllers:
  - id: nvme0
    pci_address: '0000:09:00.0'
    slot_address: '0000:00:09.0'
    driver: vorna
    serial: 'VSN0'
    model: 'Vorna Sim NVMe'
    namespaces: [{nsid: 1, size: 128MiB, lbads: 9}]
  - id: nvme1
    pci_address: '0000:0a:00.0'
    slot_address: '0000:00:0a.0'
    driver: vorna
    serial: 'VSN1'
    model: 'Vorna Sim NVMe'
    max_queue_entries: 256
    namespaces: [{nsid: 1, size: 128MiB, lbads: 12}]
)";
  }

  // Queue 1 of nvme0 as the server sets it up: the controller's record, the
  // driver's memory and the queue's place in it.
  struct FirstQueue {
    driver::ControllerRecord record;
    std::shared_ptr<SimDmaMemory> dma;
    NvmeQueueSite site;
  };
  FirstQueue first_queue() {
    FirstQueue q;
    q.record.nqn = test::nqn_of(machine(), "nvme0");
    EXPECT_EQ(ioctl_query_pci_nvme(h, q.record), 0);
    q.dma = driver().with_state([](DriverState& s) { return s.dma; });
    q.site = drive_queue_sites(*q.dma, q.record.instance, 1, kDriveQueueDepth, q.record.register_base + 4096,
                               q.record.doorbell_stride)[0];
    return q;
  }

  // Waits for `count` completions (the machine's thread posts them).
  std::vector<NvmeCompletion> wait_for(QueueUser& user, std::size_t count) {
    std::vector<NvmeCompletion> done;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : user.reap()) done.push_back(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
  }
};

TEST_F(MachineControllerQueues, ServesTheQueuesAndTakesFaultLines) {
  const auto [record, dma, site] = first_queue();
  ASSERT_NE(dma, nullptr);
  QueueUser user(*dma, site);

  const std::uint64_t data = dma->pool_info().kern_node_addr[0];
  std::memset(dma->own_view(data, kPage), 0x3C, kPage);
  NvmeSubmission c{};
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpWrite, 1, 1, 64, 8, {data, 0}, &c));
  user.submit(c);
  user.ring();
  auto done = wait_for(user, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(engine::nvme_status_code(done[0].status), 0);
  std::vector<std::uint8_t> block(kBlock);
  machine().storage().nvme_controller("nvme0")->namespace_backing(1)->read(64 * kBlock, block.data(), kBlock);
  EXPECT_EQ(block[0], 0x3C);

  // Board lines: a media error on the blocks just written, then a removal.
  struct Line {
    const char* text;
    const char* wrong;  // a part of the answer; null: applied
  };
  const Line lines[] = {
      {"nvme_queue:nvme0@64+8 read 0x281", nullptr},
      {"nvme_queue:nvme0 remove 0 1 1", nullptr},
      {"nvme_queue:nvme7 read 0x281", "no NVMe controller"},
      {"nvme_queue:nvme0@64 read 0x281", "reads <controller id>"},
      {"nvme_queue:nvme0 read 0", "status field"},
      {"nvme_queue:nvme0 slow -1", "milliseconds"},
      {"nvme_queue:nvme0 trim 1", "has no call"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    const std::string answer = machine().faults().apply(l.text);
    if (l.wrong == nullptr) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(l.wrong), std::string::npos) << answer;
    }
  }
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpRead, 2, 1, 64, 8, {data, 0}, &c));
  user.submit(c);
  user.submit(engine::nvme_build_flush(3, 1));
  user.ring();
  done = wait_for(user, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(engine::nvme_status_code(done[0].status), nvme_status::kUnrecoveredReadError);
  // The flush found the controller leaving: no completion, the controller gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (machine().storage().nvme_controller("nvme0")->present() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(machine().storage().nvme_controller("nvme0")->present());
  EXPECT_TRUE(user.reap().empty());
}

// The engine's ring runs the controller's pass on the engine's thread: the
// completion is there when the ring returns, with no controller thread
// running. What the ringer cannot take (faults armed) is left to the
// controller's own pass.
TEST_F(MachineControllerQueues, ARingIsServedOnTheRingersThreadUnlessItCannot) {
  const auto [record, dma, site] = first_queue();
  ASSERT_NE(dma, nullptr);
  auto* queues = machine().nvme_queues();
  ASSERT_NE(queues, nullptr);
  queues->stop();
  struct Restart {
    SimNvmeQueueService* queues;
    ~Restart() { queues->start(); }
  } restart{queues};
  queues->serve_once();  // the controllers' threads' step: queues set up, rings taken from now on
  QueueUser user(*dma, site);
  const auto* tail = dma->own_view(site.sq_tail_doorbell, 4);

  const std::uint64_t data = dma->pool_info().kern_node_addr[0];
  std::memset(dma->own_view(data, kPage), 0x5A, kPage);
  NvmeSubmission c{};
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpWrite, 1, 1, 96, 8, {data, 0}, &c));
  user.submit(c);
  user.ring();
  EXPECT_TRUE(sim_wake_lines().rang(tail));
  auto done = user.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(engine::nvme_status_code(done[0].status), 0);
  std::vector<std::uint8_t> block(kBlock);
  machine().storage().nvme_controller("nvme0")->namespace_backing(1)->read(96 * kBlock, block.data(), kBlock);
  EXPECT_EQ(block[0], 0x5A);

  // A fault armed elsewhere on the drive: the ring only wakes the
  // controller's thread, whose pass then serves it.
  auto& faults = machine().storage().nvme_controller("nvme0")->queue_faults();
  faults.fail({QueueCall::kRead, 4000, 8}, nvme_status::kUnrecoveredReadError, kAlways);
  user.submit(engine::nvme_build_flush(2, 1));
  user.ring();
  EXPECT_TRUE(sim_wake_lines().rang(tail));
  EXPECT_TRUE(user.reap().empty());
  EXPECT_TRUE(queues->serve_once());
  done = user.reap();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].command_id, 2);
  EXPECT_EQ(engine::nvme_status_code(done[0].status), 0);
  faults.clear();
}

// A controller that takes fewer entries than the buffers hold gets queues of
// its own length, the one it reports: the engine, which wraps at that length,
// keeps going lap after lap.
TEST_F(MachineControllerQueues, AShortControllerIsServedAtTheLengthItReports) {
  driver::ControllerRecord record;
  record.nqn = test::nqn_of(machine(), "nvme1");
  ASSERT_EQ(ioctl_query_pci_nvme(h, record), 0);
  ASSERT_EQ(record.queue_length, 8);
  auto dma = driver().with_state([](DriverState& s) { return s.dma; });
  const std::uint32_t depth = drive_queue_depth(record.queue_length);
  ASSERT_EQ(depth, 256u);
  const auto site = drive_queue_sites(*dma, record.instance, 1, depth, record.register_base + 4096,
                                      record.doorbell_stride)[0];
  QueueUser user(*dma, site);
  std::uint16_t next_id = 0;
  for (int batch = 0; batch < 5; ++batch) {
    for (int i = 0; i < 200; ++i) user.submit(engine::nvme_build_flush(next_id++, 1));
    user.ring();
    const auto done = wait_for(user, 200);
    ASSERT_EQ(done.size(), 200u) << "batch " << batch;
    EXPECT_EQ(done.back().command_id, next_id - 1);
  }
}

// The driver creates a controller's queues anew when its doorbells move to
// the forwarded page and back, and when it resets the controller: the
// doorbells start at 0 and the controller from the queues' start.
TEST_F(MachineControllerQueues, TheDriverCreatesTheQueuesAnewWhenTheDoorbellsMoveOrItResets) {
  driver::ControllerRecord record;
  record.nqn = test::nqn_of(machine(), "nvme0");
  ASSERT_EQ(ioctl_query_pci_nvme(h, record), 0);
  auto dma = driver().with_state([](DriverState& s) { return s.dma; });
  const std::uint64_t forwarded = dma->prealloc_addresses()[dma_table::kFirstDriveDoorbell + record.instance];
  const auto own_site = drive_queue_sites(*dma, record.instance, 1, kDriveQueueDepth, record.register_base + 4096,
                                          record.doorbell_stride)[0];
  const auto forwarded_site = drive_queue_sites(*dma, record.instance, 1, kDriveQueueDepth, forwarded, 4)[0];
  auto doorbell = [&](std::uint64_t address) {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dma->own_view(address, 4)))
        .load(std::memory_order_acquire);
  };
  // What the server does to a queue pair it sets up: both buffers cleared.
  auto clear_buffers = [&](const NvmeQueueSite& site) {
    std::memset(dma->own_view(site.sq, site.depth * sizeof(NvmeSubmission)), 0, site.depth * sizeof(NvmeSubmission));
    std::memset(dma->own_view(site.cq, site.depth * sizeof(NvmeCompletion)), 0, site.depth * sizeof(NvmeCompletion));
  };
  auto one_flush = [&](const NvmeQueueSite& site, std::uint16_t id) {
    QueueUser user(*dma, site);
    user.submit(engine::nvme_build_flush(id, 1));
    user.ring();
    const auto done = wait_for(user, 1);
    return done.size() == 1 ? done[0].command_id : -1;
  };

  EXPECT_EQ(one_flush(own_site, 1), 1);
  // Stale values in the forwarded page are gone once forwarding starts.
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dma->own_view(forwarded_site.sq_tail_doorbell, 4)))
      .store(7, std::memory_order_release);
  ASSERT_EQ(ioctl_dblfw_setup(h, {record.instance, record.io_queues, 0}), 0);
  EXPECT_EQ(doorbell(forwarded_site.sq_tail_doorbell), 0u);
  clear_buffers(forwarded_site);
  EXPECT_EQ(one_flush(forwarded_site, 2), 2);

  ASSERT_EQ(ioctl_dblfw_clear(h, record.instance), 0);
  EXPECT_EQ(doorbell(own_site.sq_tail_doorbell), 0u);
  clear_buffers(own_site);
  EXPECT_EQ(one_flush(own_site, 3), 3);

  ASSERT_EQ(ioctl_pci_nvme_reset(h, 0, record.instance), 0);
  EXPECT_EQ(doorbell(own_site.sq_tail_doorbell), 0u);
  EXPECT_EQ(doorbell(own_site.cq_head_doorbell), 0u);
  clear_buffers(own_site);
  EXPECT_EQ(one_flush(own_site, 4), 4);
}

// A controller pulled out and pushed back in knows none of the queues it
// had: the commands its submission queues held (run or not) are never run
// again, whatever its doorbells still say, and it serves nothing until the
// driver resets it; then its queues start afresh.
TEST_F(MachineControllerQueues, AControllerBackFromARemovalServesNothingUntilTheDriverResetsIt) {
  const auto [record, dma, site] = first_queue();
  ASSERT_NE(dma, nullptr);
  auto& storage = machine().storage();
  auto* queues = machine().nvme_queues();
  ASSERT_NE(queues, nullptr);
  const std::uint64_t data = dma->pool_info().kern_node_addr[0];
  auto block_at = [&](std::uint64_t lba) {
    std::vector<std::uint8_t> out(kBlock);
    storage.nvme_controller("nvme0")->namespace_backing(1)->read(lba * kBlock, out.data(), kBlock);
    return out;
  };

  QueueUser user(*dma, site);
  std::memset(dma->own_view(data, kPage), 0x11, kPage);
  NvmeSubmission c{};
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpWrite, 1, 1, 64, 8, {data, 0}, &c));
  user.submit(c);
  user.ring();
  ASSERT_EQ(wait_for(user, 1).size(), 1u);
  // Read into the page (lba 200 holds zeros), then a write waiting when the
  // controller leaves.
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpRead, 2, 1, 200, 8, {data + kPage, 0}, &c));
  user.submit(c);
  user.ring();
  ASSERT_EQ(wait_for(user, 1).size(), 1u);

  ASSERT_TRUE(storage.set_present("nvme0", false));
  queues->serve_once();
  std::memset(dma->own_view(data, 2 * kPage), 0x22, 2 * kPage);
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpWrite, 3, 1, 300, 8, {data, 0}, &c));
  user.submit(c);
  user.ring();
  ASSERT_TRUE(storage.set_present("nvme0", true));
  for (int pass = 0; pass < 3; ++pass) queues->serve_once();

  EXPECT_EQ(block_at(64), std::vector<std::uint8_t>(kBlock, 0x11)) << "the first write ran again";
  EXPECT_EQ(block_at(300), std::vector<std::uint8_t>(kBlock, 0)) << "the waiting write ran";
  EXPECT_EQ(dma->own_view(data + kPage, 1)[0], 0x22) << "the read ran again into its page";
  EXPECT_TRUE(user.reap().empty());

  // The driver's reset: the queues from their start, served again.
  ASSERT_EQ(ioctl_pci_nvme_reset(h, 0, record.instance), 0);
  std::memset(dma->own_view(site.sq, site.depth * sizeof(NvmeSubmission)), 0, site.depth * sizeof(NvmeSubmission));
  std::memset(dma->own_view(site.cq, site.depth * sizeof(NvmeCompletion)), 0, site.depth * sizeof(NvmeCompletion));
  QueueUser fresh(*dma, site);
  ASSERT_TRUE(engine::nvme_build_rw(kNvmeOpWrite, 4, 1, 400, 8, {data, 0}, &c));
  fresh.submit(c);
  fresh.ring();
  const auto done = wait_for(fresh, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].command_id, 4);
  EXPECT_EQ(block_at(400), std::vector<std::uint8_t>(kBlock, 0x22));
  EXPECT_EQ(block_at(300), std::vector<std::uint8_t>(kBlock, 0)) << "nothing before the reset ran";
}

}  // namespace
}  // namespace vorna::sim
