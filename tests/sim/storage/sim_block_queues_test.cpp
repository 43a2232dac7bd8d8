// The kernel driver serving the I/O queues of the block devices and fake
// drives it registered, seen from the side that drives them: the test posts
// submission entries where the engine would (the instance's preallocated
// buffers, its forwarded doorbell page), rings and reads the completions,
// and checks the bytes in the member's own backing file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/sim/control/sim_hot_plug.h"
#include "vornaserver/sim/storage/sim_io_queues.h"
#include "vornaserver/sim/storage/sim_nvme_prp.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kBlockPage = 4096;
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kBlockQueueCount = 65;
constexpr std::uint32_t kBlockQueueDepth = 512;

// The engine's side of one of a member's queue pairs.
class BlockQueueUser {
 public:
  BlockQueueUser(SimDmaMemory& dma, const NvmeQueueSite& site) : dma_(dma), site_(site) {}

  void submit(NvmeSubmission c) {
    c.command_id = static_cast<std::uint16_t>(tail_);
    std::memcpy(dma_.own_view(site_.sq + std::uint64_t{tail_} * sizeof c, sizeof c), &c, sizeof c);
    tail_ = engine::queue_next(tail_, site_.depth);
  }
  void ring() { store(site_.sq_tail_doorbell, engine::sq_tail_doorbell_value(tail_)); }
  std::vector<NvmeCompletion> reap() {
    std::vector<NvmeCompletion> out;
    for (;;) {
      NvmeCompletion e;
      auto* slot = dma_.own_view(site_.cq + std::uint64_t{cq_.head} * sizeof e, sizeof e);
      e.status = std::atomic_ref<std::uint16_t>(
                     *reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
                     .load(std::memory_order_acquire);
      if (!engine::cq_entry_ready(e.status, cq_)) break;
      std::memcpy(&e, slot, offsetof(NvmeCompletion, status));
      out.push_back(e);
      cq_ = engine::cq_advance(cq_, site_.depth);
    }
    store(site_.cq_head_doorbell, engine::cq_head_doorbell_value(cq_));
    return out;
  }
  // Waits (bounded) for `count` completions; fewer when they do not come.
  std::vector<NvmeCompletion> wait_for(std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<NvmeCompletion> done;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : reap()) done.push_back(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
  }
  // One command on its own: its status field, or nullopt when no completion came.
  std::optional<std::uint16_t> run(const NvmeSubmission& c,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    submit(c);
    ring();
    const auto done = wait_for(1, limit);
    if (done.empty()) return std::nullopt;
    return engine::nvme_status_code(done[0].status);
  }

 private:
  void store(std::uint64_t address, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dma_.own_view(address, 4)))
        .store(value, std::memory_order_release);
  }
  SimDmaMemory& dma_;
  NvmeQueueSite site_;
  std::uint32_t tail_ = 0;
  engine::CqCursor cq_ = engine::cq_start();
};

std::uint32_t load_doorbell_word(SimDmaMemory& dma, std::uint64_t address) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dma.own_view(address, 4)))
      .load(std::memory_order_acquire);
}

// A machine with the kernel driver, two SCSI disks (one that trims), and an
// NVMe controller on the inbox driver whose 4 KiB-sector namespace shows as
// a disk.
class BlockQueues : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
scsi_disks:
  - id: blk0
    vendor: 'SIMSTOR '
    product: 'Block Disk      '
    serial: 'VBLK0'
    size: 64MiB
    trim: true
    identifiers: [{type: naa, hex: '6001e5a0000000000000000000000010'}]
  - id: plain
    vendor: 'SIMSTOR '
    product: 'Plain Disk      '
    serial: 'VPLN0'
    size: 64MiB
    identifiers: [{type: naa, hex: '6001e5a0000000000000000000000011'}]
nvme_controllers:
  - id: nvme0
    pci_address: '0000:09:00.0'
    slot_address: '0000:00:09.0'
    driver: inbox
    serial: 'VSN0'
    model: 'Vorna Sim NVMe'
    namespaces: [{nsid: 1, size: 64MiB, lbads: 12}]
)";
  }

  void SetUp() override {
    test::DriverMachineTest::SetUp();
    dma = driver().with_state([](DriverState& s) { return s.dma; });
    pool = dma->pool_info().kern_node_addr[0];
  }

  // Registers disk `id` as a block device, as the server does; its instance.
  std::uint32_t register_disk(const std::string& id) {
    driver::BlockDeviceRecord record;
    record.path = machine().storage().disk(id)->config().interface_path;
    EXPECT_EQ(ioctl_blk_create(h, record), 0) << id;
    return record.instance;
  }

  // Queue `q` of `instance`, where the engine finds it.
  NvmeQueueSite site(std::uint32_t instance, std::uint32_t q = 1) {
    const std::uint64_t doorbells = dma->prealloc_addresses()[dma_table::kFirstDriveDoorbell + instance];
    return drive_queue_sites(*dma, instance, kBlockQueueCount, kBlockQueueDepth, doorbells, 4).at(q - 1);
  }

  // What the server does to a queue pair it sets up: both buffers cleared.
  void clear_buffers(const NvmeQueueSite& s) {
    std::memset(bytes(s.sq, s.depth * sizeof(NvmeSubmission)), 0, s.depth * sizeof(NvmeSubmission));
    std::memset(bytes(s.cq, s.depth * sizeof(NvmeCompletion)), 0, s.depth * sizeof(NvmeCompletion));
  }

  std::uint64_t page(int i) const { return pool + kBlockPage * static_cast<std::uint64_t>(i); }
  std::uint8_t* bytes(std::uint64_t address, std::uint64_t length) { return dma->own_view(address, length); }

  // A read or write of `sectors` 512-byte sectors at `lba`, its data in the
  // pages from `first_page` on (the PRP list page after them).
  NvmeSubmission rw(std::uint8_t opcode, std::uint64_t lba, std::uint32_t sectors, int first_page = 0) {
    const std::uint32_t count = engine::prp_page_count(0, sectors * kSector);
    std::vector<std::uint64_t> pages(count);
    for (std::uint32_t i = 0; i < count; ++i) pages[i] = page(first_page + static_cast<int>(i));
    const std::uint64_t list = page(first_page + static_cast<int>(count));
    engine::PrpPair prps{};
    EXPECT_TRUE(engine::build_prps(pages.data(), 0, sectors * kSector,
                                   reinterpret_cast<std::uint64_t*>(bytes(list, kBlockPage)), list, &prps));
    NvmeSubmission c{};
    EXPECT_TRUE(engine::nvme_build_rw(opcode, 0, 1, lba, sectors, prps, &c));
    return c;
  }

  // A deallocate of one range, its range record in page `at`.
  NvmeSubmission deallocate(std::uint64_t lba, std::uint32_t sectors, int at = 40) {
    NvmeDsmRange range{0, sectors, lba};
    std::memcpy(bytes(page(at), sizeof range), &range, sizeof range);
    NvmeSubmission c{};
    EXPECT_TRUE(engine::nvme_build_deallocate(0, 1, 1, page(at), &c));
    return c;
  }

  std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file, std::uint64_t offset,
                                       std::uint64_t length) {
    std::vector<std::uint8_t> out(length, 0xEE);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return out;
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    const std::size_t got = std::fread(out.data(), 1, length, f);
    std::fclose(f);
    out.resize(got);
    return out;
  }
  std::filesystem::path disk_file(const std::string& id) { return root() / "sim" / "disks" / (id + ".img"); }
  std::filesystem::path fake_file(int n) {
    return root() / "sim" / "fake_drives" / ("fake" + std::to_string(n) + ".img");
  }

  std::shared_ptr<SimDmaMemory> dma;
  std::uint64_t pool = 0;
};

// Every registered disk has queues 1 to 65 of 512 entries at its instance's
// buffers, doorbells 4 bytes apart in its forwarded page, and 512-byte
// logical blocks over the disk's own backing file from byte 0 on.
TEST_F(BlockQueues, ARegisteredDiskIsServedWithTheRegistrationsGeometryOnItsOwnFile) {
  register_disk("plain");  // another instance first: the queues are the instance's own
  const std::uint32_t instance = register_disk("blk0");
  ASSERT_NE(instance, 0u);

  for (const std::uint32_t q : {1u, 33u, kBlockQueueCount}) {
    SCOPED_TRACE(q);
    BlockQueueUser user(*dma, site(instance, q));
    std::memset(bytes(page(0), kBlockPage), static_cast<int>(q), kBlockPage);
    ASSERT_EQ(user.run(rw(kNvmeOpWrite, 8 * q, 8)), 0);
    EXPECT_EQ(file_bytes(disk_file("blk0"), 4096 * q, 4096), std::vector<std::uint8_t>(4096, q));
  }
  // Nothing of it reached the other disk.
  EXPECT_FALSE(std::filesystem::exists(disk_file("plain")));

  // The queue wraps at 512 entries: two laps of single commands, the
  // completions' phase flipping with each.
  BlockQueueUser user(*dma, site(instance, 2));
  for (int lap = 0; lap < 2; ++lap) {
    for (std::uint32_t i = 0; i < kBlockQueueDepth - 1; ++i) user.submit(engine::nvme_build_flush(0, 1));
    user.ring();
    const auto done = user.wait_for(kBlockQueueDepth - 1);
    ASSERT_EQ(done.size(), kBlockQueueDepth - 1) << "lap " << lap;
    for (const auto& e : done) ASSERT_EQ(engine::nvme_status_code(e.status), 0);
    EXPECT_EQ(done.back().sq_id, 2);
  }
}

// Reads, writes, flushes and deallocates as an NVMe device answers them;
// a malformed command moves nothing and ends with its status.
TEST_F(BlockQueues, EveryCommandIsAnsweredAsByADevice) {
  const std::uint32_t blk = register_disk("blk0");
  const std::uint32_t plain = register_disk("plain");
  const std::uint32_t nvme = register_disk("nvme0n1");
  BlockQueueUser user(*dma, site(blk));

  // A write over several pages (a PRP list) and the read of it.
  for (std::size_t i = 0; i < 6 * kBlockPage; ++i) bytes(page(0), 6 * kBlockPage)[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(user.run(rw(kNvmeOpWrite, 2048, 48)), 0);
  std::vector<std::uint8_t> written(bytes(page(0), 6 * kBlockPage), bytes(page(0), 6 * kBlockPage) + 6 * kBlockPage);
  EXPECT_EQ(file_bytes(disk_file("blk0"), 2048 * kSector, 6 * kBlockPage), written);
  std::memset(bytes(page(10), 6 * kBlockPage), 0, 6 * kBlockPage);
  ASSERT_EQ(user.run(rw(kNvmeOpRead, 2048, 48, 10)), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(page(10), 6 * kBlockPage), bytes(page(10), 6 * kBlockPage) + 6 * kBlockPage),
            written);

  EXPECT_EQ(user.run(engine::nvme_build_flush(0, 1)), 0);
  EXPECT_EQ(user.run(engine::nvme_build_flush(0, 0xFFFFFFFFu)), 0);
  // A disk that trims gives the range back; the rest stays.
  EXPECT_EQ(user.run(deallocate(2048 + 8, 16)), 0);
  EXPECT_EQ(file_bytes(disk_file("blk0"), (2048 + 8) * kSector, 16 * kSector), std::vector<std::uint8_t>(16 * kSector, 0));
  EXPECT_EQ(file_bytes(disk_file("blk0"), 2048 * kSector, 8 * kSector),
            std::vector<std::uint8_t>(written.begin(), written.begin() + 8 * kSector));

  struct Case {
    const char* what;
    std::uint32_t instance;
    NvmeSubmission command;
    std::uint16_t status;
  };
  NvmeSubmission unknown_opcode = engine::nvme_build_flush(0, 1);
  unknown_opcode.opcode = 0x7F;
  NvmeSubmission other_namespace = rw(kNvmeOpRead, 0, 8);
  other_namespace.nsid = 2;
  NvmeSubmission fused = rw(kNvmeOpRead, 0, 8);
  fused.flags = 1;
  const std::uint64_t sectors = (64ull << 20) / kSector;
  const Case cases[] = {
      {"unknown opcode", blk, unknown_opcode, nvme_status::kInvalidOpcode},
      {"namespace 2", blk, other_namespace, nvme_status::kInvalidNamespace},
      {"fused", blk, fused, nvme_status::kInvalidField},
      {"past the end", blk, rw(kNvmeOpRead, sectors - 4, 8), nvme_status::kLbaOutOfRange},
      {"deallocate on a disk without trim", plain, deallocate(0, 8), nvme_status::kInvalidOpcode},
      {"half a 4 KiB sector", nvme, rw(kNvmeOpWrite, 4, 8), nvme_status::kInvalidField},
      {"whole 4 KiB sectors", nvme, rw(kNvmeOpWrite, 8, 8), nvme_status::kSuccess},
  };
  std::map<std::uint32_t, BlockQueueUser> users;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& u = users.try_emplace(c.instance, *dma, site(c.instance, 3)).first->second;
    EXPECT_EQ(u.run(c.command), c.status);
  }
}

// Faults of a block device's queue commands, armed by board lines: a media
// error on a range fails only the commands touching it; a slow completion
// comes when the machine's time has come.
TEST_F(BlockQueues, MediaErrorsAndSlowCompletionsComeFromTheBoard) {
  const std::uint32_t instance = register_disk("blk0");
  BlockQueueUser user(*dma, site(instance));
  struct Line {
    const char* text;
    const char* wrong;  // part of the answer; null: armed
  };
  const Line lines[] = {
      {"block_queue:blk0@1024+8 read 0x281 always", nullptr},
      {"block_queue:blk0@4096+8 write 0x280", nullptr},
      {"block_queue:nope read 0x281", "no disk or fake drive 'nope'"},
      {"block_queue:fake:32 read 0x281", "no disk or fake drive"},
      {"block_queue:blk0@5 read 0x281", "reads <disk id or fake:<n>>"},
      {"block_queue:blk0 read 0", "status field"},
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
  EXPECT_EQ(user.run(rw(kNvmeOpRead, 1024 - 8, 8)), 0);
  EXPECT_EQ(user.run(rw(kNvmeOpRead, 1024 + 4, 8)), nvme_status::kUnrecoveredReadError);
  EXPECT_EQ(user.run(rw(kNvmeOpRead, 1024 + 4, 8)), nvme_status::kUnrecoveredReadError);
  EXPECT_EQ(user.run(rw(kNvmeOpWrite, 1024 + 4, 8)), 0);
  std::memset(bytes(page(0), kBlockPage), 0x5A, kBlockPage);
  EXPECT_EQ(user.run(rw(kNvmeOpWrite, 4096, 8)), nvme_status::kWriteFault);
  EXPECT_EQ(file_bytes(disk_file("blk0"), 4096 * kSector, kBlockPage), std::vector<std::uint8_t>(kBlockPage, 0));
  EXPECT_EQ(user.run(rw(kNvmeOpWrite, 4096, 8)), 0);

  ASSERT_EQ(machine().faults().apply("block_queue:blk0 slow 500"), "");
  EXPECT_EQ(user.run(engine::nvme_build_flush(0, 1), std::chrono::milliseconds(200)), std::nullopt);
  machine().clock().advance(std::chrono::milliseconds(500));
  EXPECT_EQ(user.wait_for(1).size(), 1u);
  ASSERT_EQ(machine().faults().apply("clear block_queue"), "");
  EXPECT_EQ(user.run(rw(kNvmeOpRead, 1024, 8)), 0);
}

// A disk removed as it takes a command completes nothing more and leaves the
// machine; back again, its old queues stay dead until the driver creates
// them anew (here by a reset, as the server resets a member it takes up).
TEST_F(BlockQueues, ADiskRemovedMidIoServesNothingUntilItsQueuesAreCreatedAnew) {
  const std::uint32_t instance = register_disk("blk0");
  BlockQueueUser user(*dma, site(instance));
  ASSERT_EQ(user.run(engine::nvme_build_flush(0, 1)), 0);

  ASSERT_EQ(machine().faults().apply("block_queue:blk0 remove 0"), "");
  user.submit(rw(kNvmeOpWrite, 0, 8));
  user.submit(engine::nvme_build_flush(0, 1));
  user.ring();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (machine().storage().disk("blk0")->present() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(machine().storage().disk("blk0")->present());
  machine().device_events().wait_idle();
  bool removal_posted = false;
  for (const auto& e : machine().device_events().history()) {
    removal_posted = removal_posted || (e.kind == SimDeviceEvent::Kind::kInterfaceRemoval &&
                                        e.path == machine().storage().disk("blk0")->config().interface_path);
  }
  EXPECT_TRUE(removal_posted);

  ASSERT_TRUE(machine().storage().set_present("blk0", true));
  EXPECT_TRUE(user.wait_for(1, std::chrono::milliseconds(200)).empty());

  ASSERT_EQ(ioctl_blk_reset(h, 0, instance), 0);
  EXPECT_EQ(load_doorbell_word(*dma, site(instance).sq_tail_doorbell), 0u);
  clear_buffers(site(instance));
  BlockQueueUser fresh(*dma, site(instance));
  std::memset(bytes(page(0), kBlockPage), 0x77, kBlockPage);
  ASSERT_EQ(fresh.run(rw(kNvmeOpWrite, 0, 8)), 0);
  EXPECT_EQ(file_bytes(disk_file("blk0"), 0, kBlockPage), std::vector<std::uint8_t>(kBlockPage, 0x77));

  // Let go of by the driver, its queues are served no more.
  ASSERT_EQ(ioctl_blk_destroy(h, instance), 0);
  EXPECT_EQ(fresh.run(engine::nvme_build_flush(0, 1), std::chrono::milliseconds(200)), std::nullopt);
}

// A fake drive's blocks live in the driver's store for it, a sparse file
// below the machine's state folder; the lowest free store goes with each id
// handed out, so a fake drive freed and taken again finds its blocks.
TEST_F(BlockQueues, AFakeDriveKeepsItsBlocksInTheDriversStore) {
  const int first = ioctl_alloc_id(h);
  const int second = ioctl_alloc_id(h);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  BlockQueueUser user(*dma, site(static_cast<std::uint32_t>(second)));
  std::memset(bytes(page(0), kBlockPage), 0x42, kBlockPage);
  ASSERT_EQ(user.run(rw(kNvmeOpWrite, 16, 8)), 0);
  EXPECT_EQ(file_bytes(fake_file(1), 16 * kSector, kBlockPage), std::vector<std::uint8_t>(kBlockPage, 0x42));
  EXPECT_FALSE(std::filesystem::exists(fake_file(0)));
  // As large as the largest fake drive, and sparse.
  EXPECT_EQ(std::filesystem::file_size(fake_file(1)), 1ull << 40);
  EXPECT_EQ(user.run(deallocate(16, 8)), 0);
  EXPECT_EQ(file_bytes(fake_file(1), 16 * kSector, kBlockPage), std::vector<std::uint8_t>(kBlockPage, 0));
  ASSERT_EQ(user.run(rw(kNvmeOpWrite, 16, 8)), 0);

  // Both freed (a driver starting afresh) and taken again: the second id
  // handed out finds the second store's blocks.
  ASSERT_EQ(ioctl_free_id(h, static_cast<std::uint32_t>(second)), 0);
  ASSERT_EQ(ioctl_free_id(h, static_cast<std::uint32_t>(first)), 0);
  ASSERT_GE(ioctl_alloc_id(h), 0);
  const int later = ioctl_alloc_id(h);
  ASSERT_GE(later, 0);
  clear_buffers(site(static_cast<std::uint32_t>(later)));
  BlockQueueUser second_store(*dma, site(static_cast<std::uint32_t>(later)));
  std::memset(bytes(page(0), kBlockPage), 0, kBlockPage);
  ASSERT_EQ(second_store.run(rw(kNvmeOpRead, 16, 8)), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes(page(0), kBlockPage), bytes(page(0), kBlockPage) + kBlockPage),
            std::vector<std::uint8_t>(kBlockPage, 0x42));
}

// A fake drive has no device to pull: "unplug fake:<n>" (or a removal
// fault) makes its queues stop answering, as any member's do when it is
// gone. The driver starts its side of them over once a group record shows
// the GPU has put them down (the member offline), so that the server's
// setting them up again finds them from their start.
TEST_F(BlockQueues, AFakeDrivePulledAnswersNothingAndStartsOverWhenItsGroupPutsItDown) {
  const int fake = ioctl_alloc_id(h);
  ASSERT_GE(fake, 0);
  const std::uint32_t instance = static_cast<std::uint32_t>(fake);
  const std::uint32_t partner = register_disk("blk0");
  driver::DriveGroupRecord group;
  group.dg_id = 0;
  group.size_blocks = 1024;
  group.member_count = 2;
  group.state = 1;
  group.raid_mode = 2;
  group.members[0] = driver::member_word(static_cast<std::uint16_t>(partner), 1);
  group.members[1] = driver::member_word(static_cast<std::uint16_t>(instance), 1);
  ASSERT_EQ(ioctl_dg_create(h, group), 0);

  BlockQueueUser user(*dma, site(instance));
  ASSERT_EQ(user.run(engine::nvme_build_flush(0, 1)), 0);
  ASSERT_EQ(user.run(engine::nvme_build_flush(0, 1)), 0);

  EXPECT_EQ(machine().storage().fake_drive(0)->name(), "fake:0");
  EXPECT_EQ(apply_hot_plug_line(machine(), "unplug fake:0"), "");
  EXPECT_EQ(user.run(engine::nvme_build_flush(0, 1), std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(apply_hot_plug_line(machine(), "plug fake:0"), "");
  EXPECT_TRUE(user.wait_for(1, std::chrono::milliseconds(200)).empty());

  // A resume with the fake member offline: its queues start over.
  driver::DriveGroupResumeRecord resume;
  resume.dg_id = 0;
  resume.state = 3;
  resume.members[0] = group.members[0];
  resume.members[1] = driver::member_word(static_cast<std::uint16_t>(instance), 4);
  ASSERT_EQ(ioctl_dg_resume(h, resume), 0);
  EXPECT_EQ(load_doorbell_word(*dma, site(instance).sq_tail_doorbell), 0u);
  // The server sets the queue up again and takes it up.
  clear_buffers(site(instance));
  BlockQueueUser fresh(*dma, site(instance));
  EXPECT_EQ(fresh.run(engine::nvme_build_flush(0, 1)), 0);

  // A resume with it online changes nothing: the queues go on where they are.
  resume.members[1] = driver::member_word(static_cast<std::uint16_t>(instance), 1);
  ASSERT_EQ(ioctl_dg_resume(h, resume), 0);
  EXPECT_EQ(fresh.run(engine::nvme_build_flush(0, 1)), 0);

  // Its group gone, they start over too.
  ASSERT_EQ(ioctl_dg_destroy(h, 0), 0);
  EXPECT_EQ(load_doorbell_word(*dma, site(instance).sq_tail_doorbell), 0u);
}

}  // namespace
}  // namespace vorna::sim
