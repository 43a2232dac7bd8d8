// Drive groups and virtual drives on the simulated kernel driver, through the
// requests the server sends: which members and ranges it accepts, and the
// disk a virtual drive's namespace shows while the drive lives.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/scsi_disk.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/shared/dma_table.h"
#include "vornaserver/sim/control/sim_control_socket.h"
#include "vornaserver/sim/control/sim_vd_lines.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/driver/sim_virtual_controller.h"
#include "vornaserver/sim/storage/sim_nvme_prp.h"

namespace vorna {
namespace {

using namespace driver;
namespace driver_error = sim::driver_error;

// A system disk holding disk number 0, so a namespace's disk takes another.
const char* const kGroupsMachine = R"(
kernel_driver: {}
scsi_disks:
  - {id: sys, size: 64MiB, disk_number: 0}
)";

// The same machine with every virtual drive's namespace exported.
const char* const kExportingMachine = R"(
kernel_driver: {export_virtual_drives: true}
scsi_disks:
  - {id: sys, size: 64MiB, disk_number: 0}
)";

constexpr std::uint16_t kOnline = 1;

// Stands in for the GPU's engine on the queues of one group the virtual
// controller uses: keeps the 4 KiB blocks written in memory (by group
// block), answers reads from them, and ends each command with `fail_with`
// when that is set.
class EngineStandIn {
 public:
  struct Taken {
    NvmeSubmission command;
    std::uint32_t queue;  // 1 to kQueuesPerGroup
  };

  EngineStandIn(sim::SimKernelDriver& driver, std::uint32_t dg)
      : dma_(driver.with_state([](sim::DriverState& s) { return s.dma; })) {
    const auto table = dma_->prealloc_addresses();
    for (std::uint32_t qid = 1; qid <= kQueues; ++qid) {
      Queue& q = queues_[qid - 1];
      const std::size_t pair = std::size_t{dg} * NVMeMaxDGQNR + qid;
      q.sq = dma_->own_view(table[dma_table::kFirstDgSq - 1 + pair], kDgSqBytes);
      q.cq = dma_->own_view(table[dma_table::kFirstDgCq - 1 + pair], kDgCqBytes);
      q.sq_tail = reinterpret_cast<std::uint32_t*>(
          dma_->own_view(table[dma_table::kFirstDgDoorbell + dg] + 2u * qid * 4, 4));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~EngineStandIn() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Taken> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::atomic<std::uint16_t> fail_with{0};

 private:
  static constexpr std::uint32_t kQueues = sim::SimVirtualController::kQueuesPerGroup;
  struct Queue {
    std::uint8_t* sq = nullptr;
    std::uint8_t* cq = nullptr;
    std::uint32_t* sq_tail = nullptr;
    std::uint32_t head = 0;
    std::uint32_t cq_tail = 0;
    std::uint16_t phase = 1;
  };

  void run() {
    while (!stop_) {
      for (std::uint32_t qid = 1; qid <= kQueues; ++qid) {
        Queue& q = queues_[qid - 1];
        const std::uint32_t tail = std::atomic_ref<std::uint32_t>(*q.sq_tail).load(std::memory_order_acquire);
        while (q.head != tail) {
          NvmeSubmission c;
          std::memcpy(&c, q.sq + std::size_t{q.head} * sizeof c, sizeof c);
          q.head = engine::queue_next(q.head, kDgQueueDepth);
          post(q, qid, c.command_id, execute(c, qid));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  std::uint16_t execute(const NvmeSubmission& c, std::uint32_t qid) {
    {
      std::lock_guard lock(mutex_);
      taken_.push_back(Taken{c, qid});
    }
    if (const std::uint16_t status = fail_with) return status;
    const std::uint64_t first = std::uint64_t{c.cdw11} << 32 | c.cdw10;
    const std::uint32_t count = (c.cdw12 & 0xFFFF) + 1;
    const auto walk = sim::walk_prps(*dma_, c.prp1, c.prp2, std::uint64_t{count} * kBlock);
    if (walk.status != 0) return walk.status;
    std::vector<Byte> bytes;
    for (const auto& piece : walk.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    for (std::uint32_t i = 0; i < count; ++i) {
      auto& block = blocks_[first + i];
      block.resize(kBlock);
      if (c.opcode == kNvmeOpWrite) {
        std::memcpy(block.data(), bytes.data() + i * kBlock, kBlock);
      } else {
        std::memcpy(bytes.data() + i * kBlock, block.data(), kBlock);
      }
    }
    std::size_t at = 0;
    for (const auto& piece : walk.pieces) {
      if (c.opcode == kNvmeOpRead) std::memcpy(piece.data(), bytes.data() + at, piece.size());
      at += piece.size();
    }
    return 0;
  }
  void post(Queue& q, std::uint32_t qid, std::uint16_t id, std::uint16_t status) {
    NvmeCompletion e{};
    e.command_id = id;
    e.sq_head = static_cast<std::uint16_t>(q.head);
    e.sq_id = static_cast<std::uint16_t>(qid);
    auto* slot = q.cq + std::size_t{q.cq_tail} * sizeof e;
    std::memcpy(slot, &e, offsetof(NvmeCompletion, status));
    std::atomic_ref<std::uint16_t>(*reinterpret_cast<std::uint16_t*>(slot + offsetof(NvmeCompletion, status)))
        .store(static_cast<std::uint16_t>(status << 1 | q.phase), std::memory_order_release);
    q.cq_tail = engine::queue_next(q.cq_tail, kDgQueueDepth);
    if (q.cq_tail == 0) q.phase ^= 1;
  }

  std::shared_ptr<sim::SimDmaMemory> dma_;
  std::array<Queue, kQueues> queues_{};
  static constexpr std::size_t kBlock = 4096;
  std::map<std::uint64_t, std::vector<Byte>> blocks_;
  std::mutex mutex_;
  std::vector<Taken> taken_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
constexpr std::uint32_t kAbsent = member_word(0xFFFF, 3);  // a missing member (instance -1)

class DriverGroups : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    start(kGroupsMachine);
  }
  void TearDown() override {
    h.reset();
    SimMachineTest::TearDown();
  }
  // Rebuilds the machine from `yaml` and opens the driver as the server does.
  void start(const std::string& yaml) {
    h.reset();
    use_machine(yaml);
    h = open_kernel_interface();
    ASSERT_TRUE(h);
  }
  sim::SimKernelDriver& driver() { return *machine().kernel_driver(); }

  // The request's Windows error (0 when the driver accepted it).
  os::DWord send(DWord code, std::span<const Byte> record, std::span<Byte> out = {}) {
    os::DWord error = 0;
    return driver_request(h->handle(), code, record, out, &error) ? 0 : error;
  }
  os::DWord create_vd(const VirtualDriveRecord& v) {
    std::array<Byte, VirtualDriveRecord::kSize> out{};
    return send(IOCTL_VD_CREATE, v.encode(), out);
  }
  os::DWord destroy_vd(std::uint32_t key) { return send(IOCTL_VD_DESTROY, U32Record{key}.encode()); }

  // Members the driver has attached: fake drives.
  std::vector<std::uint16_t> attach(int n) {
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(static_cast<std::uint16_t>(ioctl_alloc_id(h)));
    return ids;
  }
  static DriveGroupRecord group(std::uint32_t dg, const std::vector<std::uint16_t>& members,
                                std::uint64_t blocks = 1000) {
    DriveGroupRecord g;
    g.dg_id = dg;
    g.size_blocks = blocks;
    g.member_count = static_cast<std::uint8_t>(members.size());
    g.state = 1;
    g.raid_mode = 1;  // RAID 0: any member count
    for (size_t i = 0; i < members.size(); ++i) g.members[i] = member_word(members[i], kOnline);
    return g;
  }
  static VirtualDriveRecord vd(std::uint32_t dg, std::uint32_t id, std::uint64_t first,
                               std::uint64_t blocks, std::string nqn) {
    VirtualDriveRecord v;
    v.dg_id = dg;
    v.vd_id = id;
    v.first_block = first;
    v.blocks = blocks;
    v.ready = 1;
    v.nqn = std::move(nqn);
    v.model = "SER0001";
    v.model.resize(40, ' ');
    v.serial = "0123456789ABCDEF";
    v.serial.resize(20, ' ');
    v.firmware = "0.01    ";
    v.stripe_shift = 5;
    return v;
  }
  std::set<std::string> product_disks() {
    std::set<std::string> paths;
    list_disk_paths(paths, true, false);
    return paths;
  }
  std::vector<sim::SimDeviceEvent> disk_events() {
    machine().device_events().wait_idle();
    std::vector<sim::SimDeviceEvent> out;
    for (const auto& e : machine().device_events().history()) {
      if (e.interface_class == os::interface_class::kDisk) out.push_back(e);
    }
    return out;
  }

  VornaHandlePtr h;
};

TEST_F(DriverGroups, MembersMustBeDrivesTheDriverHasAttached) {
  const auto ids = attach(3);
  ASSERT_EQ(ids, (std::vector<std::uint16_t>{0, 1, 2}));
  struct Case {
    const char* what;
    std::vector<std::uint32_t> words;
    os::DWord error;
  };
  const Case cases[] = {
      {"an id nobody holds", {member_word(0, kOnline), member_word(7, kOnline)}, driver_error::kNotFound},
      {"beyond the driver's 32 ids", {member_word(32, kOnline)}, os::err::kInvalidParameter},
      {"one drive twice", {member_word(1, kOnline), member_word(1, kOnline)}, os::err::kInvalidParameter},
      {"a missing member beside attached ones", {member_word(0, kOnline), kAbsent}, 0},
  };
  for (const auto& c : cases) {
    auto g = group(0, {});
    g.member_count = static_cast<std::uint8_t>(c.words.size());
    std::copy(c.words.begin(), c.words.end(), g.members.begin());
    EXPECT_EQ(send(IOCTL_DG_CREATE, g.encode()), c.error) << c.what;
  }
  driver().with_state([](sim::DriverState& s) {
    ASSERT_EQ(s.drive_groups.size(), 1u);
    EXPECT_EQ(s.drive_groups.at(0).created.members[1], kAbsent);
  });

  // Resuming names the members again: a drive given back meanwhile is refused,
  // and words beyond the group's members must stay zero.
  DriveGroupResumeRecord resume{0, 2, 0, {}};
  resume.members[0] = member_word(0, kOnline);
  resume.members[1] = member_word(2, kOnline);  // the replacement of the missing one
  EXPECT_EQ(send(IOCTL_DG_RESUME, resume.encode()), 0u);
  auto beyond = resume;
  beyond.members[2] = member_word(1, kOnline);
  EXPECT_EQ(send(IOCTL_DG_RESUME, beyond.encode()), os::err::kInvalidParameter);
  ASSERT_EQ(ioctl_free_id(h, 2), 0);
  EXPECT_EQ(send(IOCTL_DG_RESUME, resume.encode()), driver_error::kNotFound);
  driver().with_state([&](sim::DriverState& s) { EXPECT_EQ(s.drive_groups.at(0).resumed, resume); });
}

TEST_F(DriverGroups, VirtualDrivesKeepTheirBlocksAndNamesApart) {
  const auto ids = attach(2);
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, {ids[0]}).encode()), 0u);
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(1, {ids[1]}, 1ull << 62).encode()), 0u);
  ASSERT_EQ(create_vd(vd(0, 0, 100, 100, "nqn.test:a")), 0u);

  struct Case {
    const char* what;
    VirtualDriveRecord v;
    os::DWord error;
  };
  const Case cases[] = {
      {"overlapping its head", vd(0, 1, 50, 100, "nqn.test:b"), os::err::kInvalidParameter},
      {"overlapping its tail", vd(0, 1, 199, 10, "nqn.test:b"), os::err::kInvalidParameter},
      {"inside it", vd(0, 1, 120, 10, "nqn.test:b"), os::err::kInvalidParameter},
      {"around it", vd(0, 1, 0, 1000, "nqn.test:b"), os::err::kInvalidParameter},
      {"past the group's end", vd(0, 1, 900, 101, "nqn.test:b"), os::err::kInvalidParameter},
      {"the same NQN on another group", vd(1, 0, 100, 100, "nqn.test:a"), driver_error::kExists},
      {"the same key", vd(0, 0, 300, 10, "nqn.test:b"), driver_error::kExists},
      {"more bytes than 64 bits hold", vd(1, 0, 0, 1ull << 61, "nqn.test:b"), os::err::kInvalidParameter},
      {"right behind it", vd(0, 1, 200, 100, "nqn.test:b"), 0},
      {"right before it", vd(0, 2, 0, 100, "nqn.test:c"), 0},
      {"the same blocks on another group", vd(1, 0, 100, 100, "nqn.test:d"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(create_vd(c.v), c.error) << c.what;

  // Only the accepted drives are kept, and only they show a disk.
  driver().with_state([](sim::DriverState& s) {
    std::set<std::string> nqns;
    for (const auto& [key, v] : s.virtual_drives) nqns.insert(v.record.nqn);
    EXPECT_EQ(nqns, (std::set<std::string>{"nqn.test:a", "nqn.test:b", "nqn.test:c", "nqn.test:d"}));
  });
  EXPECT_EQ(product_disks().size(), 4u);
}

TEST_F(DriverGroups, AVirtualDriveArrivesAsADiskAndLeavesWhenDestroyed) {
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, attach(2)).encode()), 0u);
  const auto a = vd(0, 0, 0, 256, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF");
  const auto b = vd(0, 1, 256, 256, "nqn.2021-01.io.vorna:SER0001FEDCBA9876543210");
  ASSERT_EQ(create_vd(a), 0u);
  ASSERT_EQ(create_vd(b), 0u);

  // The server finds each drive's disk by its NQN, as \\.\PHYSICALDRIVE<n>
  // with a number no other disk has.
  std::string path_a, path_b;
  ASSERT_EQ(get_vd_physical_drive(a.nqn, path_a), 0);
  ASSERT_EQ(get_vd_physical_drive(b.nqn, path_b), 0);
  EXPECT_EQ(path_a, "\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(path_b, "\\\\.\\PHYSICALDRIVE2");
  const auto listed = product_disks();
  ASSERT_EQ(listed.size(), 2u);
  const std::string interface_a = *listed.begin();
  EXPECT_TRUE(interface_a.starts_with("\\\\?\\scsi#disk&ven_vorna&prod_virtual_drive#")) << interface_a;

  std::uint64_t size = 0;
  ASSERT_EQ(scsi_get_dev_size(open_device_path(path_a).get(), &size), 0);
  EXPECT_EQ(size, 256u * 4096);
  // What is written stays with the drive's namespace across a stop and start
  // (its group's engine keeps it).
  EngineStandIn engine(driver(), 0);
  std::array<Byte, 512> data{};
  data.fill(0xA5);
  auto disk = open_device_path(path_a);
  os::DWord moved = 0;
  ASSERT_TRUE(os::io().write_file(disk.get(), data.data(), 512, &moved, nullptr));

  // The server takes a drive's disk offline before it stops the drive.
  EXPECT_EQ(set_disk_offline(path_a, true), 0);
  auto offline = [&] { return machine().storage().disk("dg0vd0")->offline(); };
  EXPECT_TRUE(offline());

  ASSERT_EQ(destroy_vd(virtual_drive_key(0, 0)), 0u);
  EXPECT_EQ(machine().storage().disk("dg0vd0"), nullptr);
  std::string gone;
  EXPECT_EQ(get_vd_physical_drive(a.nqn, gone), -2);
  EXPECT_EQ(gone, kNoDiskPath);
  EXPECT_FALSE(os::io().write_file(disk.get(), data.data(), 512, &moved, nullptr));
  EXPECT_EQ(os::get_last_error(), os::err::kDeviceNotConnected);
  EXPECT_EQ(product_disks().size(), 1u);

  const auto events = disk_events();
  ASSERT_EQ(events.size(), 3u);
  using Kind = sim::SimDeviceEvent::Kind;
  EXPECT_EQ(events[0].kind, Kind::kInterfaceArrival);
  EXPECT_EQ(events[2], (sim::SimDeviceEvent{Kind::kInterfaceRemoval, os::interface_class::kDisk,
                                            events[0].path}));

  // Created again, it takes the lowest free number, comes online (a new
  // disk to the host) and finds its bytes.
  ASSERT_EQ(create_vd(a), 0u);
  ASSERT_EQ(get_vd_physical_drive(a.nqn, path_a), 0);
  EXPECT_EQ(path_a, "\\\\.\\PHYSICALDRIVE1");
  EXPECT_FALSE(offline());
  std::array<Byte, 512> back{};
  disk = open_device_path(path_a);
  ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), 512, &moved, nullptr));
  EXPECT_EQ(back, data);
}

// A virtual drive's disk transfers become commands on its group's queues,
// at most kCommandBytes each, in the group's 4 KiB blocks (moved by the
// drive's first block), and end as the engine ends them; sectors that do not
// fill a block are written by reading and rewriting the block.
TEST_F(DriverGroups, AVirtualDrivesTransfersAreCommandsOnItsGroupsQueue) {
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(1, attach(2)).encode()), 0u);
  const auto v = vd(1, 2, 100, 256, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF");
  ASSERT_EQ(create_vd(v), 0u);
  std::string path;
  ASSERT_EQ(get_vd_physical_drive(v.nqn, path), 0);
  EngineStandIn engine(driver(), 1);
  auto disk = open_device_path(path);

  constexpr os::DWord kLength = 300 * 1024;
  std::vector<Byte> data(kLength);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 13 + i / 4096);
  os::Overlapped at{};
  at.offset = 4096;
  os::DWord moved = 0;
  ASSERT_TRUE(os::io().write_file(disk.get(), data.data(), kLength, &moved, &at));
  EXPECT_EQ(moved, kLength);
  auto writes = engine.taken();
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) {
    return (std::uint64_t{a.command.cdw11} << 32 | a.command.cdw10) <
           (std::uint64_t{b.command.cdw11} << 32 | b.command.cdw10);
  });
  constexpr std::uint32_t kMostBlocks = sim::SimVirtualController::kCommandBytes / 4096;
  ASSERT_GE(writes.size(), (75u + kMostBlocks - 1) / kMostBlocks);
  std::uint64_t lba = 101;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    const NvmeSubmission& c = writes[i].command;
    EXPECT_EQ(c.opcode, kNvmeOpWrite);
    EXPECT_EQ(c.nsid, 3u);  // virtual-drive id + 1
    EXPECT_EQ(std::uint64_t{c.cdw11} << 32 | c.cdw10, lba);
    EXPECT_LE(c.cdw12 + 1, kMostBlocks);
    lba += c.cdw12 + 1;
  }
  EXPECT_EQ(lba, 101u + 75);

  std::vector<Byte> back(kLength);
  ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), kLength, &moved, &at));
  EXPECT_EQ(back, data);
  EXPECT_EQ(engine.taken().back().command.opcode, kNvmeOpRead);

  // Two sectors inside a block: the block is read, changed and written back,
  // its other sectors kept.
  const std::size_t before = engine.taken().size();
  std::vector<Byte> two(1024, Byte{0xEE});
  os::Overlapped inside{};
  inside.offset = 4096 + 512;
  ASSERT_TRUE(os::io().write_file(disk.get(), two.data(), 1024, &moved, &inside));
  const auto rmw = engine.taken();
  ASSERT_EQ(rmw.size(), before + 2);
  EXPECT_EQ(rmw[before].command.opcode, kNvmeOpRead);
  EXPECT_EQ(rmw[before + 1].command.opcode, kNvmeOpWrite);
  EXPECT_EQ(std::uint64_t{rmw[before + 1].command.cdw11} << 32 | rmw[before + 1].command.cdw10, 101u);
  EXPECT_EQ(rmw[before + 1].command.cdw12, 0u);
  std::fill(data.begin() + 512, data.begin() + 1536, Byte{0xEE});
  ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), kLength, &moved, &at));
  EXPECT_EQ(back, data);

  // A command the engine fails fails the transfer; the next one goes on.
  engine.fail_with = 0x281;
  EXPECT_FALSE(os::io().read_file(disk.get(), back.data(), 4096, &moved, &at));
  EXPECT_EQ(os::get_last_error(), os::err::kIoDevice);
  engine.fail_with = 0;
  EXPECT_TRUE(os::io().read_file(disk.get(), back.data(), 4096, &moved, &at));
}

// Keeps the calling thread (and the machine started on it) on the first
// `count` of the processors it may run on; false when it has fewer.
class Processors {
 public:
  explicit Processors(int count) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (CPU_COUNT(&saved_) < count) return;
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &few);
        ++taken;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof few, &few) == 0;
  }
  ~Processors() { sched_setaffinity(0, sizeof saved_, &saved_); }
  explicit operator bool() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// A transfer goes as few commands as it fits in, however many processors
// could serve pieces of it side by side: a 128 KiB write is one command, a
// long transfer is carried in commands of the most a command holds.
TEST_F(DriverGroups, ATransferGoesAsFewCommandsAsItFitsIn) {
  struct Case {
    int processors;
    os::DWord length;
    std::vector<std::uint32_t> blocks;  // of each command, in order
  };
  const Case cases[] = {
      {1, 128 * 1024, {32}},
      {2, 128 * 1024, {32}},
      {2, 8 * 1024, {2}},
      {4, 128 * 1024, {32}},
      {4, 40 * 1024, {10}},
      {4, 300 * 1024, {32, 32, 11}},
      {8, 128 * 1024, {32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.length << " bytes");
    Processors pinned(c.processors);
    if (!pinned) continue;  // a machine with fewer
    start(kGroupsMachine);
    ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, attach(2)).encode()), 0u);
    const auto v = vd(0, 0, 0, 256, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF");
    ASSERT_EQ(create_vd(v), 0u);
    std::string path;
    ASSERT_EQ(get_vd_physical_drive(v.nqn, path), 0);
    std::vector<Byte> data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 7 + i / 4096);
    std::vector<std::uint32_t> blocks;
    {
      EngineStandIn engine(driver(), 0);
      auto disk = open_device_path(path);
      os::DWord moved = 0;
      os::Overlapped at{};
      ASSERT_TRUE(os::io().write_file(disk.get(), data.data(), c.length, &moved, &at));
      std::vector<Byte> back(c.length);
      ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), c.length, &moved, &at));
      EXPECT_EQ(back, data);
      auto writes = engine.taken();
      writes.resize(writes.size() / 2);  // the read's commands follow
      std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) {
        return a.command.cdw10 < b.command.cdw10;
      });
      for (const auto& w : writes) blocks.push_back(w.command.cdw12 + 1);
    }
    EXPECT_EQ(blocks, c.blocks);
  }
}

// A kernel pool too small for every group's queues of whole commands still
// carries each group's transfers, in smaller commands, on pages no other
// group's queue uses.
TEST_F(DriverGroups, ASmallKernelPoolCarriesEveryGroupsTransfersOnPagesOfItsOwn) {
  struct Case {
    const char* dma;
    std::uint32_t most_blocks;  // of a command
  };
  const Case cases[] = {
      {"{nodes: [0, 3], kern_node_pages: 8, kern_node_data_pages: 6}", 2},
      {"{nodes: [0], kern_node_pages: 41, kern_node_data_pages: 40}", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dma);
    start(std::string("kernel_driver: {dma: ") + c.dma + "}\nscsi_disks:\n  - {id: sys, size: 64MiB, disk_number: 0}\n");
    std::set<std::uint64_t> pages_of_other_groups;
    for (std::uint32_t dg : {0u, 3u}) {
      SCOPED_TRACE(dg);
      ASSERT_EQ(send(IOCTL_DG_CREATE, group(dg, attach(1)).encode()), 0u);
      const auto v = vd(dg, 0, 0, 256, "nqn.2021-01.io.vorna:SER0001012345678" + std::to_string(dg));
      ASSERT_EQ(create_vd(v), 0u);
      std::string path;
      ASSERT_EQ(get_vd_physical_drive(v.nqn, path), 0);
      EngineStandIn engine(driver(), dg);
      auto disk = open_device_path(path);
      std::vector<Byte> data(64 * 1024);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<Byte>(i * 5 + dg + i / 4096);
      os::Overlapped at{};
      os::DWord moved = 0;
      ASSERT_TRUE(os::io().write_file(disk.get(), data.data(), 64 * 1024, &moved, &at));
      std::vector<Byte> back(data.size());
      ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), 64 * 1024, &moved, &at));
      EXPECT_EQ(back, data);
      std::set<std::uint64_t> pages;
      for (const auto& t : engine.taken()) {
        EXPECT_LE(t.command.cdw12 + 1, c.most_blocks);
        pages.insert(t.command.prp1);
      }
      for (const std::uint64_t page : pages) EXPECT_EQ(pages_of_other_groups.count(page), 0u);
      pages_of_other_groups.insert(pages.begin(), pages.end());
    }
  }
}

// The activity event is for work that waits on stopped GPU kernels: a stream
// of transfers the engine takes up raises it seldom if ever (raised for every
// command, it reached the server after the command had completed, and the
// server let the running kernels go), a command nobody takes up raises it.
TEST_F(DriverGroups, TheActivityEventIsRaisedForCommandsNobodyTakesUp) {
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(1, attach(2)).encode()), 0u);
  ASSERT_EQ(create_vd(vd(1, 2, 100, 256, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF")), 0u);
  constexpr std::uint32_t kKey = 1u << 16 | 2u;
  std::atomic<int> raised{0};
  const auto controller = std::make_shared<sim::SimVirtualController>(
      driver().weak_from_this(), std::chrono::milliseconds(300), [&] { ++raised; });
  std::vector<Byte> block(4096, Byte{0x5A});

  constexpr int kTransfers = 64;
  {
    EngineStandIn engine(driver(), 1);
    for (int i = 0; i < kTransfers; ++i) {
      const auto r = controller->transfer(kKey, true, std::uint64_t(i % 32) * 4096, block.data(), 4096);
      ASSERT_EQ(r.error, os::err::kSuccess) << i;
    }
  }
  // A loaded machine may hold a command back now and then.
  EXPECT_LT(raised.load(), kTransfers / 4);

  raised = 0;
  const auto r = controller->transfer(kKey, false, 0, block.data(), 4096);
  EXPECT_EQ(r.error, os::err::kIoDevice);
  EXPECT_GE(raised.load(), 1);
}

// With no engine serving the queue a transfer fails once its time is up; a
// late completion of that command is passed over when the engine comes.
TEST_F(DriverGroups, ATransferNoEngineServesFailsInTimeAndTheQueueGoesOn) {
  start(R"(
kernel_driver: {vd_io_timeout_ms: 500}
scsi_disks:
  - {id: sys, size: 64MiB, disk_number: 0}
)");
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, attach(2)).encode()), 0u);
  const auto v = vd(0, 0, 0, 256, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF");
  ASSERT_EQ(create_vd(v), 0u);
  std::string path;
  ASSERT_EQ(get_vd_physical_drive(v.nqn, path), 0);
  auto disk = open_device_path(path);
  std::array<Byte, 512> data{};
  data.fill(0x6B);
  os::DWord moved = 0;
  EXPECT_FALSE(os::io().write_file(disk.get(), data.data(), 512, &moved, nullptr));
  EXPECT_EQ(os::get_last_error(), os::err::kIoDevice);

  EngineStandIn engine(driver(), 0);
  os::Overlapped at{};
  std::array<Byte, 512> back{};
  ASSERT_TRUE(os::io().read_file(disk.get(), back.data(), 512, &moved, &at));
  EXPECT_EQ(engine.taken().size(), 2u);  // the late read of the block, then the read
}

// The control lines that write a pattern through a virtual drive and check it.
TEST_F(DriverGroups, VdLinesWriteAPatternThroughTheDriveAndCheckIt) {
  ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, attach(2), 2048).encode()), 0u);
  ASSERT_EQ(create_vd(vd(0, 1, 0, 1024, "nqn.2021-01.io.vorna:SER00010123456789ABCDEF")), 0u);
  EngineStandIn engine(driver(), 0);
  auto line = [&](std::string_view text) { return sim::apply_vd_line(machine().storage(), text); };

  EXPECT_EQ(sim::SimControlSocket::answer(machine(), "vd-write 0 1 4096 2228224 7"), "ok");
  EXPECT_EQ(line("vd-read 0 1 4096 2228224 7"), "");
  EXPECT_EQ(line("vd-read 0 1 1048576 512 7"), "");  // a part on its own
  const auto other = line("vd-read 0 1 4096 4096 8");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->starts_with("byte ")) << *other;
  EXPECT_EQ(line("vd-read 0 1 0 4096 7"), "byte 0 differs");  // never written: zeros

  engine.fail_with = 0x281;
  EXPECT_EQ(line("vd-read 0 1 4096 512 7"), "the read at byte 4096 failed with 1117");
  engine.fail_with = 0;

  struct Case {
    const char* text;
    const char* wrong;
  };
  const Case cases[] = {
      {"vd-write 0 1 0 512", "a vd-write line reads"},
      {"vd-read 4 1 0 512 1", "the drive is"},
      {"vd-write 0 1 100 512 1", "whole 512-byte sectors"},
      {"vd-write 0 1 0 0 1", "whole 512-byte sectors"},
      {"vd-write 0 1 x 512 1", "are numbers"},
      {"vd-read 0 9 0 512 1", "no virtual drive 9 of group 0"},
      {"vd-read 0 1 4194304 512 1", "past the drive's end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto answer = line(c.text);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find(c.wrong), std::string::npos) << *answer;
  }
  EXPECT_FALSE(line("nvme0 read 1").has_value());
  EXPECT_EQ(sim::SimControlSocket::answer(machine(), "vd-read 0 9 0 512 1"),
            "error: no virtual drive 9 of group 0");
}

TEST_F(DriverGroups, AnExportedNamespaceKeepsItsDriveUntilUnexported) {
  struct Knob {
    const char* what;
    const char* yaml;
    std::string line;
  };
  const Knob knobs[] = {
      {"description", kExportingMachine, ""},
      {"board line", kGroupsMachine, "kernel_driver vd_exported 170 always"},
  };
  for (const auto& knob : knobs) {
    SCOPED_TRACE(knob.what);
    start(knob.yaml);
    if (!knob.line.empty()) {
      ASSERT_EQ(machine().faults().apply(knob.line), "");
    }
    ASSERT_EQ(send(IOCTL_DG_CREATE, group(0, attach(1)).encode()), 0u);
    const auto v = vd(0, 0, 0, 64, "nqn.test:exported");
    ASSERT_EQ(create_vd(v), 0u);

    test::LogCapture log;
    EXPECT_EQ(ioctl_vd_destroy(h, virtual_drive_key(0, 0)), -os::kEIO);
    EXPECT_TRUE(log.contains(spdlog::level::err, "IOCTL_VD_DESTROY with error 170"));
    EXPECT_EQ(send(IOCTL_DG_DESTROY, U32Record{0}.encode()), driver_error::kBusy);
    std::string path;
    EXPECT_EQ(get_vd_physical_drive(v.nqn, path), 0);
    // An unknown drive is still not found, exported or not.
    EXPECT_EQ(destroy_vd(virtual_drive_key(0, 9)), driver_error::kNotFound);

    ASSERT_EQ(machine().faults().apply("clear kernel_driver"), "");
    EXPECT_EQ(destroy_vd(virtual_drive_key(0, 0)), 0u);
    EXPECT_EQ(get_vd_physical_drive(v.nqn, path), -2);
    EXPECT_EQ(send(IOCTL_DG_DESTROY, U32Record{0}.encode()), 0u);
  }
}

}  // namespace
}  // namespace vorna
