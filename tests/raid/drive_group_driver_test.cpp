// Drive groups and virtual drives against the simulated kernel driver: what
// the driver keeps after each request, and what a refused request leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "tests/raid/group_drives.h"
#include "tests/support/driver_machine_test.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/test_drives.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using namespace driver;

// Size in blocks of every virtual drive that add_vd creates.
constexpr std::uint64_t kVdBlocks = 1000;
// Controllers that SetUp binds to the driver; member i of a group sits on controller i, so a group
// built here has at most three members.
constexpr const char* kControllers[] = {"nvme0", "nvme1", "nvme2"};

class GroupsInTheDriver : public test::DriverMachineTest {
 protected:
  // An empty machine description, yet SetUp still binds the three controllers in kControllers, so
  // the base machine must already provide them.
  std::string machine_yaml() const override { return ""; }

  // The drive services get the driver handle and the fixture's IPC page before any member is
  // built. A failed bind stops the test, since every member drive needs its controller bound.
  void SetUp() override {
    DriverMachineTest::SetUp();
    services_.handle = h;
    services_.ipc_page = ipc_.get();
    for (const char* id : kControllers) ASSERT_EQ(bind_nvme(test::nqn_of(machine(), id)), 0);
  }
  // Runs in this order: services_ is emptied, then the process cleaner runs, then the base fixture
  // tears down the machine.
  void TearDown() override {
    services_ = {};
    cleaner_.run();
    DriverMachineTest::TearDown();
  }

  // Members on the controllers (bound to the product's driver), each with `flags`.
  std::vector<PhysicalDrivePtr> members(const std::vector<std::uint32_t>& flags) {
    // Builds min(flags.size(), 3) members; flags past the third are ignored. Member i uses index i
    // as its drive id and the NQN of controller i.
    std::vector<PhysicalDrivePtr> out;
    for (std::size_t i = 0; i < flags.size() && i < std::size(kControllers); ++i) {
      const std::string nqn = test::nqn_of(machine(), kControllers[i]);
      auto d = std::make_shared<test::DriverIoDrive>(
          services_, test::drive_entry(static_cast<std::int32_t>(i), nqn, PDT_NVME_PCI, flags[i]));
      // A failed init only marks the test failed, so the drive is still returned and used as a
      // member.
      EXPECT_EQ(d->init(), 0);
      out.push_back(d);
    }
    return out;
  }
  std::shared_ptr<VornaDriveGroup> group(std::int32_t dg_id, std::int32_t mode,
                                         const std::vector<std::uint32_t>& flags,
                                         std::uint32_t group_flags = DGF_SKIP_HEAD_STRIPE) {
    // Every group here spans 8000 blocks over the members from members(flags) and uses the
    // fixture's IPC page and handle. The remaining arguments are the same for each group.
    return VornaDriveGroup::Create(dg_id, mode, 8000, members(flags), ipc_.get(), h, group_flags,
                                   0x77, kSyncComplete, DGIT_BACKGROUND, RBS_HIGH);
  }
  // A virtual drive of `g` as the configuration composes it.
  VornaVirtualDrive* add_vd(const std::shared_ptr<VornaDriveGroup>& g) {
    // The entry starts at the group's used block count and spans kVdBlocks. In a fresh group with
    // the head stripe skipped, this makes the first drive start at block 2.
    auto& entry = config_.AddVirtualDrive(g, g->used_block_num(), kVdBlocks);
    return g->CreateVD(entry);
  }
  template <typename F>
  auto kept(F&& f) {
    // Runs f on the simulated driver's kept state and returns its result, so a test can read what
    // the driver recorded after each request.
    return driver().with_state([&](sim::DriverState& s) { return f(s); });
  }

  // Protected so tests can add and remove virtual drives directly, as the serial and readiness
  // tests do.
  VornaConfig config_;

 private:
  test::ProcessCleanerScope cleaner_;
  // Owned by the fixture; services_ and every group built here receive only its raw pointer.
  std::unique_ptr<IPCPage> ipc_ = std::make_unique<IPCPage>();
  DriveServices services_;
};

TEST_F(GroupsInTheDriver, CreateStartStopDelete) {
  // Three used members of a RAID5 group give the optimal state before anything is sent to the
  // driver.
  const auto g = group(1, DGM_RAID5, {PDF_USED, PDF_USED, PDF_USED});
  ASSERT_EQ(g->state(), DGS_OPTIMAL);
  ASSERT_EQ(g->Start(), 0);
  // After Start, the driver keeps the create request of group 1 as it received it; the fields
  // below are checked as raw numbers.
  const auto created = kept([](sim::DriverState& s) { return s.drive_groups.at(1).created; });
  EXPECT_EQ(created.dg_id, 1u);
  EXPECT_EQ(created.size_blocks, 8000u);
  EXPECT_EQ(created.parity_drives, 1);
  EXPECT_EQ(created.member_count, 3);
  EXPECT_EQ(created.state, 1u);
  EXPECT_EQ(created.raid_mode, 4u);
  // Each member word packs the drive's instance with the online state, in member order.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = g->members()[i];
    EXPECT_EQ(created.members[i], member_word(static_cast<std::uint16_t>(m->instance()), PDS_ONLINE))
        << i;
  }
  // The logged size is 8000 blocks times 4096 bytes, which is 32768000.
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "DG1: Start DG1 end (mode RAID5 size 32768000 bytes)"));

  VornaVirtualDrive* vd = add_vd(g);
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(vd->block_offset(), 2u);  // behind the head stripe
  ASSERT_EQ(vd->Start(), 0);
  EXPECT_TRUE(vd->started());
  const std::uint32_t key = virtual_drive_key(1, 0);
  // The driver keys virtual drives by virtual_drive_key(group, drive), here group 1, drive 0.
  const auto record = kept([&](sim::DriverState& s) { return s.virtual_drives.at(key).record; });
  EXPECT_EQ(record.first_block, 2u);
  EXPECT_EQ(record.blocks, kVdBlocks);
  EXPECT_EQ(record.dg_id, 1u);
  EXPECT_EQ(record.vd_id, 0u);
  EXPECT_EQ(record.ready, 1u);
  EXPECT_EQ(record.stripe, 248u);
  EXPECT_EQ(record.stripe_shift, 5);
  EXPECT_EQ(record.parity_layout, 1u);
  EXPECT_EQ(record.redundant, 1);
  EXPECT_EQ(record.nqn, vd->nqn());
  // rfind at position 0 returning 0 is a prefix check: the NQN must begin with kVdNqnPrefix
  // followed by the serial SER0001.
  EXPECT_EQ(record.nqn.rfind(std::string(kVdNqnPrefix) + "SER0001", 0), 0u);
  // The EUI-64 sent must be the one vd_identifiers derives from the drive's serial.
  EXPECT_EQ(record.eui64, vd_identifiers(vd->serial())->eui64);
  EXPECT_EQ(vd->Start(), 0);  // already started: nothing sent
  // One handled create proves the second Start above sent no request.
  EXPECT_EQ(driver().handled(IOCTL_VD_CREATE), 1);
  EXPECT_EQ(g->CheckVD(0), 0);  // no cache: never busy
  // Only logs an error; the drive stays started, which the StopVD below relies on.
  vd->WarnDestroyRunning();
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG1: Destroying running VD0!!!!!!!!!!!!!!!!"));

  // After a restart of the GPU code.
  ASSERT_EQ(g->Resume(), 0);
  // The group is resumed before its drive, then reset. The checks below read what the driver kept
  // for each of these requests.
  ASSERT_EQ(vd->Resume(), 0);
  ASSERT_EQ(g->Reset(), 0);
  const auto resumed = kept([](sim::DriverState& s) { return *s.drive_groups.at(1).resumed; });
  EXPECT_EQ(resumed.state, 1u);
  EXPECT_EQ(resumed.read_only, 0u);
  // A resumed group must report the same member words the create request sent.
  EXPECT_EQ(resumed.members, created.members);
  EXPECT_EQ(kept([](sim::DriverState& s) { return s.drive_groups.at(1).resets; }), 1);
  EXPECT_EQ(kept([&](sim::DriverState& s) { return s.virtual_drives.at(key).ready; }), 1u);

  // Stopping the drive removes its record from the driver, and stopping the group removes the
  // group. Delete then leaves the group with no members.
  ASSERT_EQ(g->StopVD(0), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_EQ(kept([&](sim::DriverState& s) { return s.virtual_drives.count(key); }), 0u);
  ASSERT_EQ(g->DeleteVD(0), 0);
  ASSERT_EQ(g->Stop(), 0);
  EXPECT_EQ(kept([](sim::DriverState& s) { return s.drive_groups.count(1); }), 0u);
  ASSERT_EQ(g->Delete(), 0);
  EXPECT_EQ(g->members().size(), 0u);
}

// A started drive's path is the disk the driver announces for its NQN now,
// not one remembered from an earlier start.
TEST_F(GroupsInTheDriver, DevicePathFollowsTheDiskOfTheCurrentStart) {
  // Two drives on one group, so the first one's disk can be taken away later.
  const auto g = group(1, DGM_RAID5, {PDF_USED, PDF_USED, PDF_USED});
  ASSERT_EQ(g->Start(), 0);
  VornaVirtualDrive* first = add_vd(g);
  VornaVirtualDrive* second = add_vd(g);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Builds the path the test expects from the simulated storage disk named dg<group>vd<drive>, or
  // the text none when no such disk exists.
  auto disk_path = [&](const VornaVirtualDrive& vd) {
    const auto disk = machine().storage().disk(
        "dg" + std::to_string(vd.dg_id()) + "vd" + std::to_string(vd.vd_id()));
    return disk ? "\\\\.\\PHYSICALDRIVE" + std::to_string(disk->config().disk_number)
                : std::string("none");
  };

  ASSERT_EQ(first->Start(), 0);
  ASSERT_EQ(second->Start(), 0);
  const std::string before = disk_path(*second);
  // GetDevPath asks for the disk of the current start, while GetDisplayPath(true) returns only
  // what RefreshDevPath stored.
  EXPECT_EQ(second->GetDevPath(), before);
  EXPECT_EQ(second->GetDisplayPath(true), "");  // nothing stored until refreshed
  second->RefreshDevPath();
  EXPECT_EQ(second->GetDisplayPath(true), before);
  EXPECT_EQ(second->GetDisplayPath(false), before);

  // The first drive's disk goes; the second, started again, gets its number.
  ASSERT_EQ(first->Stop(), 0);
  ASSERT_EQ(second->Stop(), 0);
  // Stopping the drive clears the stored path.
  EXPECT_EQ(second->GetDisplayPath(true), "");
  ASSERT_EQ(second->Start(), 0);
  const std::string after = disk_path(*second);
  // The second drive must land on a different disk number after restarting; otherwise the test
  // could not tell a fresh lookup from a remembered path.
  ASSERT_NE(after, before);
  EXPECT_EQ(second->GetDevPath(), after);
  second->RefreshDevPath();
  // After a refresh, the stored path, and both display forms, follow the new disk.
  EXPECT_EQ(second->dev_path(), after);
  EXPECT_EQ(second->GetDisplayPath(true), after);
  EXPECT_EQ(second->GetDisplayPath(false), after);
  ASSERT_EQ(second->Stop(), 0);
}

TEST_F(GroupsInTheDriver, RefusedRequestsChangeNothing) {
  // A two-member mirror; ids 0 here, so log lines read DG0 and VD0.
  const auto g = group(0, DGM_RAID1, {PDF_USED, PDF_USED});
  // Each injected fault refuses only the next request of that kind, as the successful retry of
  // Start below shows.
  driver().faults().fail(IOCTL_DG_CREATE, os::err::kGenFailure);
  EXPECT_EQ(g->Start(), -os::kEIO);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not create DG in kernel module: -5"));
  ASSERT_EQ(g->Start(), 0);

  VornaVirtualDrive* vd = add_vd(g);
  ASSERT_NE(vd, nullptr);
  driver().faults().fail(IOCTL_VD_CREATE, os::err::kGenFailure);
  // A refused create leaves the drive not started, so a second Start sends the request again and
  // succeeds.
  EXPECT_EQ(vd->Start(), -os::kEIO);
  EXPECT_FALSE(vd->started());
  ASSERT_EQ(vd->Start(), 0);

  driver().faults().fail(IOCTL_VD_DESTROY, os::err::kGenFailure);
  // A refused destroy leaves the drive started, so it can be stopped again later.
  EXPECT_EQ(vd->Stop(), -os::kEIO);
  EXPECT_TRUE(vd->started());
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not stop VD0: -5"));
  driver().faults().fail(IOCTL_DG_DESTROY, os::err::kGenFailure);
  // The group's destroy is refused while its drive is still started; both stops succeed once the
  // faults are used up.
  EXPECT_EQ(g->Stop(), -os::kEIO);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not destroy DG in kernel module"));

  ASSERT_EQ(vd->Stop(), 0);
  ASSERT_EQ(g->Stop(), 0);
}

TEST_F(GroupsInTheDriver, ReadinessFollowsTheGroupState) {
  // Degraded: the drive starts but is not ready.
  const auto degraded = group(0, DGM_RAID5, {PDF_USED, PDF_USED, PDF_USED | PDF_DISABLED});
  ASSERT_EQ(degraded->state(), DGS_DEGRADED);
  ASSERT_EQ(degraded->Start(), 0);
  VornaVirtualDrive* vd = add_vd(degraded);
  ASSERT_EQ(vd->Start(), 0);
  // A degraded RAID5 drive is created in the driver but flagged not ready. The record is looked up
  // by key 0 here.
  EXPECT_EQ(kept([](sim::DriverState& s) { return s.virtual_drives.at(0).record.ready; }), 0u);
  ASSERT_EQ(degraded->StopVD(0), 0);
  ASSERT_EQ(degraded->DeleteVD(0), 0);
  ASSERT_EQ(degraded->Stop(), 0);
  ASSERT_EQ(degraded->Delete(), 0);

  // Resyncing: ready when started, not when resumed.
  const auto resync =
      group(1, DGM_RAID1, {PDF_USED, PDF_USED}, DGF_SKIP_HEAD_STRIPE | DGF_DIRTY);
  ASSERT_EQ(resync->state(), DGS_RESYNC);
  ASSERT_EQ(resync->Start(), 0);
  VornaVirtualDrive* r = add_vd(resync);
  ASSERT_EQ(r->Start(), 0);
  const std::uint32_t key = virtual_drive_key(1, 0);
  EXPECT_EQ(kept([&](sim::DriverState& s) { return s.virtual_drives.at(key).record.ready; }), 1u);
  ASSERT_EQ(r->Resume(), 0);
  // Resume sets the drive's separate ready value to 0 while the group is still resyncing, though
  // Start sent it as ready.
  EXPECT_EQ(kept([&](sim::DriverState& s) { return s.virtual_drives.at(key).ready; }), 0u);
  ASSERT_EQ(r->Stop(), 0);
}

TEST_F(GroupsInTheDriver, DrivesStayDownWhileTheGroupCannotServeThem) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> members;
    std::uint32_t flags;
    spdlog::level::level_enum level;
    const char* line;
  };
  // Each case builds a RAID0 group that cannot serve its drive. With one member disabled, the
  // group is offline and the skip is logged as a warning; a zero-initialising group's skip is
  // logged as info.
  const Case cases[] = {
      {"offline group", {PDF_USED, PDF_USED | PDF_DISABLED}, 0, spdlog::level::warn,
       "DG0: Cannot start VD0 in state offline"},
      {"zeroing group", {PDF_USED, PDF_USED}, DGF_INIT | DGF_ZERO_INIT, spdlog::level::info,
       "DG0: Skip start VD0 in state init(ZERO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built without an IPC page and never started, since only the drive's start is under test.
    const auto g = VornaDriveGroup::Create(0, DGM_RAID0, 8000, members(c.members), nullptr, h,
                                           c.flags, 1, 0, DGIT_BACKGROUND, RBS_HIGH);
    VornaVirtualDrive* vd = add_vd(g);
    ASSERT_NE(vd, nullptr);
    // Start returns 0 even though it skips the drive, so callers see no error for a group that
    // cannot serve.
    EXPECT_EQ(vd->Start(), 0);
    EXPECT_FALSE(vd->started());
    EXPECT_TRUE(log.contains(c.level, c.line));
    // Removing drive 0 of group 0 lets the next case reuse the same ids.
    config_.RemoveVirtualDrive(0, 0);
  }
  // Neither case may reach the driver.
  EXPECT_EQ(driver().handled(IOCTL_VD_CREATE), 0);
}

// A serial that is no hexadecimal number cannot give the namespace its
// EUI-64 and GUID; such a drive is refused before anything is sent.
TEST_F(GroupsInTheDriver, ASerialWithoutIdentifiersIsRefused) {
  const auto g = group(0, DGM_RAID1, {PDF_USED, PDF_USED});
  ASSERT_EQ(g->Start(), 0);
  // The second serial is hexadecimal but 18 digits long; both must be refused with -EINVAL and a
  // log line naming the serial.
  for (const char* serial : {"NOT-HEX-SERIAL", "0123456789ABCDEF01"}) {
    auto& entry = config_.AddVirtualDrive(g, g->used_block_num(), kVdBlocks);
    entry.set_serial(serial);
    VornaVirtualDrive* vd = g->CreateVD(entry);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->Start(), -os::kEINVAL);
    EXPECT_FALSE(vd->started());
    EXPECT_TRUE(log.mentions(std::string("serial ") + serial + " gives no namespace identifiers"));
  }
  // Refusal happens before any create request is sent.
  EXPECT_EQ(driver().handled(IOCTL_VD_CREATE), 0);
  ASSERT_EQ(g->Stop(), 0);
}

// The queue pairs a group's slot serves its virtual drives through.
class GroupQueuePairs : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    // One DMA node with small kernel and GPU page counts, and a GPU model for the device created
    // in the test.
    return "gpu:\n  compute_capability: '7.5'\n"
           "kernel_driver:\n  dma:\n    nodes: [2]\n"
           "    kern_node_pages: 8\n    kern_node_data_pages: 7\n"
           "    gpu_node_pages: 16\n    gpu_node_data_pages: 14\n";
  }
  void TearDown() override {
    cleaner_.run();
    DriverMachineTest::TearDown();
  }
  test::ProcessCleanerScope cleaner_;
};

TEST_F(GroupQueuePairs, SlotTwoUsesItsOwnDescriptorsAndDoorbellPage) {
  // NVML is initialised before GPUDevice::Create runs.
  gpu_rt::api().nvml_init();
  const auto gpu = GPUDevice::Create(h, 0);
  ASSERT_TRUE(gpu);
  const auto dma = DMASpace::Create(h, gpu);
  ASSERT_TRUE(dma);
  const DmaAddr doorbells = dma->GetDgDoorbellPage(2);
  ASSERT_NE(doorbells.user, 0u);
  // Filling slot 2's doorbell page with 0x77 lets the final check prove SetupQueuePairs cleared
  // every byte of it.
  std::memset(reinterpret_cast<void*>(doorbells.user), 0x77, 4096);

  std::vector<PhysicalDrivePtr> members;
  for (std::int32_t i = 0; i < 2; ++i) members.push_back(test::group_drive(i, PDT_NVME_PCI, PDF_USED));
  // Group id 2 selects slot 2, whose descriptors and doorbell page are compared below.
  const auto g = VornaDriveGroup::Create(2, DGM_RAID1, 100, members, nullptr, h, 0, 1,
                                         kSyncComplete, DGIT_BACKGROUND, RBS_HIGH);
  // The set starts with an unrelated queue index, 7, which SetupQueuePairs must keep.
  ChangedQueueSet changed{7};
  g->SetupQueuePairs(*dma, changed);

  // 129 entries: the original 7 plus 128 queue pairs, indexes 2336 to 2463.
  ASSERT_EQ(changed.size(), 129u);
  EXPECT_EQ(*changed.begin(), 7);
  EXPECT_EQ(*std::next(changed.begin()), 2336);
  EXPECT_EQ(*changed.rbegin(), 2463);
  const auto qps = nvme_qps_host();
  for (int q : {1, 64, 128}) {
    // Queue q of slot 2 sits at host index 2335 + q, so q = 1 gives 2336 and q = 128 gives 2463.
    const NvmeQueuePair& qp = qps[static_cast<std::size_t>(2335 + q)];
    EXPECT_EQ(qp.queue_id, q);
    EXPECT_EQ(qp.initialised, kQueuePairInitialised);
    // Each queue has 8 bytes of doorbells: the SQ doorbell at offset 8q and the CQ doorbell 4
    // bytes after it. For q = 64, these are offsets 512 and 516.
    EXPECT_EQ(qp.sq_doorbell_user, doorbells.user + 8u * static_cast<unsigned>(q));
    EXPECT_EQ(qp.cq_doorbell_user, doorbells.user + 8u * static_cast<unsigned>(q) + 4);
    EXPECT_EQ(qp.sq_user, dma->GetDgSQAddr(2, q).user);
    EXPECT_EQ(qp.cq_kernel, dma->GetDgCQAddr(2, q).kernel);
  }
  const auto* page = reinterpret_cast<const std::uint8_t*>(doorbells.user);
  EXPECT_TRUE(std::all_of(page, page + 4096, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace vorna
