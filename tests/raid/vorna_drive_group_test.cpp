// A drive group on memory drives: how creation settles its flags, what it
// writes into its IPC record, its members, sizes and virtual-drive stack.
#include "vornaserver/raid/vorna_drive_group.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/raid/group_drives.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using test::GroupDrive;

// Every group has this many blocks, so free_block_num is always kBlocks less used_block_num in
// these tests.
constexpr std::uint64_t kBlocks = 3000;
constexpr std::uint32_t kUsed = PDF_USED;
// A lost member is both used and disabled. The stale variant is also marked degraded.
constexpr std::uint32_t kLost = PDF_USED | PDF_DISABLED;
constexpr std::uint32_t kLostStale = PDF_USED | PDF_DISABLED | PDF_DEGRADED;

// A virtual drive of `blocks` blocks at `offset`, with identity texts that fit.
VirtualDriveConfig drive_config(std::int32_t vd_id, std::uint64_t offset, std::uint64_t blocks) {
  VirtualDriveConfig c;
  c.set_vd_id(vd_id);
  c.set_block_offset(offset);
  c.set_block_num(blocks);
  // Each drive gets its own NQN. Model, serial and firmware revision fit the driver's 40, 20 and
  // 8-byte fields.
  c.set_nqn("nqn.vd" + std::to_string(vd_id));
  c.set_model("SER0001");
  c.set_serial("0123456789ABCDEF");
  c.set_fw_rev("0.01");
  return c;
}

// TearDown runs the process cleaner before the simulated machine is torn down.
class DriveGroupTest : public test::SimMachineTest {
 protected:
  void TearDown() override {
    cleaner_.run();
    SimMachineTest::TearDown();
  }

  // Drives get ids 0, 1, 2 and so on in list order, which is also their index in the group.
  std::vector<std::shared_ptr<GroupDrive>> drives(std::vector<std::uint32_t> flags,
                                                  PhysicalDriveType type = PDT_NVME_PCI) {
    std::vector<std::shared_ptr<GroupDrive>> out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      out.push_back(test::group_drive(static_cast<std::int32_t>(i), type, flags[i]));
    }
    return out;
  }
  static std::vector<PhysicalDrivePtr> as_members(
      const std::vector<std::shared_ptr<GroupDrive>>& ds) {
    return {ds.begin(), ds.end()};
  }
  // The defaults describe a freshly created group that is fully synced, with background
  // initialisation and no consistency-check link.
  std::shared_ptr<VornaDriveGroup> make(std::int32_t dg_id, std::int32_t mode,
                                        const std::vector<std::shared_ptr<GroupDrive>>& ds,
                                        std::uint32_t flags = 0,
                                        std::uint64_t sync_pos = kSyncComplete,
                                        std::int32_t init_type = DGIT_BACKGROUND,
                                        CcLink cc = {},
                                        GroupOrigin origin = GroupOrigin::kCreated) {
    return VornaDriveGroup::Create(dg_id, mode, kBlocks, as_members(ds), ipc.get(), nullptr,
                                   flags, 0x1234, sync_pos, init_type, RBS_NORMAL, std::move(cc),
                                   origin);
  }
  // Records are 288 bytes each and start 1160 bytes into the IPC page. Tests fill a record with
  // 0x5A first, to see which bytes the group writes.
  std::uint8_t* staged(int dg) {
    return reinterpret_cast<std::uint8_t*>(ipc.get()) + 1160 + 288 * dg;
  }
  // Reads a field from any byte offset, in host byte order.
  template <typename T>
  static T read(const std::uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
  }

  std::unique_ptr<IPCPage> ipc = std::make_unique<IPCPage>();
  test::LogCapture log;

 private:
  test::ProcessCleanerScope cleaner_;
};

TEST_F(DriveGroupTest, CreationSettlesFlagsAndSyncPosition) {
  struct Case {
    const char* what;
    std::int32_t mode;
    std::uint32_t flags;
    std::uint32_t want_flags;
    std::uint64_t want_sync;
    std::int32_t want_state;
  };
  // With the position at 500, a clean stop keeps it and DIRTY is always added. A DIRTY flag at
  // start marks an unclean stop: the redundant modes resync from 0, while RAID0 only drops to 0.
  // INIT restarts from 0 without resync. INCONSISTENT leaves the group failed with its position
  // untouched.
  const Case cases[] = {
      {"clean stop keeps the position", DGM_RAID5, 0, DGF_DIRTY, 500, DGS_OPTIMAL},
      {"unclean stop resyncs from 0", DGM_RAID5, DGF_DIRTY, DGF_DIRTY | DGF_RESYNC, 0,
       DGS_RESYNC},
      {"unclean mirror resyncs too", DGM_RAID1, DGF_DIRTY, DGF_DIRTY | DGF_RESYNC, 0,
       DGS_RESYNC},
      {"a stripe set has nothing to resync", DGM_RAID0, DGF_DIRTY, DGF_DIRTY, 0, DGS_OPTIMAL},
      {"initialisation restarts without resync", DGM_RAID5, DGF_DIRTY | DGF_INIT,
       DGF_DIRTY | DGF_INIT, 0, DGS_INIT},
      {"an inconsistent group is left alone", DGM_RAID5, DGF_INCONSISTENT | DGF_DIRTY,
       DGF_INCONSISTENT | DGF_DIRTY, 500, DGS_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto g = make(0, c.mode, drives({kUsed, kUsed, kUsed}), c.flags, 500);
    EXPECT_EQ(g->flags(), c.want_flags);
    EXPECT_EQ(g->sync_pos(), c.want_sync);
    EXPECT_EQ(g->state(), c.want_state);
  }
}

TEST_F(DriveGroupTest, FirstStateIsRecordedAsLeavingUnknown) {
  make(2, DGM_RAID1, drives({kUsed, kUsed}));
  // The event database is a shared singleton, so the test reads the last event, which is this
  // group's first state change.
  std::vector<EventRecord> events;
  ASSERT_EQ(VornaEventDB::GetInstance()->ListEvents(
                0, std::numeric_limits<std::uint64_t>::max(), 0, events),
            0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event_type, event_code::kDgStateOptimal);
  EXPECT_EQ(events.back().keys, (EventKeys{{"dg_id", "2"}, {"st_old", "unknown"}}));
}

TEST_F(DriveGroupTest, SolidStateSetsThatAllTrimNeedNoInitialisation) {
  auto ds = drives({kUsed, kUsed, kUsed});
  // With DGIT_DEFAULT and INIT on solid-state NVMe members, each member is deallocated once. INIT
  // is then dropped, and the group starts optimal with its sync complete.
  auto g = make(0, DGM_RAID5, ds, DGF_INIT, 0, DGIT_DEFAULT);
  EXPECT_EQ(g->flags(), DGF_DIRTY);
  EXPECT_EQ(g->sync_pos(), kSyncComplete);
  EXPECT_EQ(g->state(), DGS_OPTIMAL);
  for (const auto& d : ds) {
    EXPECT_EQ(d->deallocs, 1);
    EXPECT_EQ(d->device_calls, 0);  // local NVMe drives are not reset
  }

  // A member that cannot trim (not a local NVMe drive) keeps the initialisation.
  ds = drives({kUsed, kUsed, kUsed});
  auto scsi = test::group_drive(3, PDT_SCSI, kUsed);
  auto with_scsi = ds;
  with_scsi.push_back(scsi);
  // The SCSI member is not deallocated, so the group keeps INIT and starts in the INIT state.
  g = make(0, DGM_RAID5, with_scsi, DGF_INIT, 0, DGIT_DEFAULT);
  EXPECT_EQ(g->flags(), DGF_DIRTY | DGF_INIT);
  EXPECT_EQ(g->state(), DGS_INIT);
  EXPECT_EQ(scsi->deallocs, 0);
  EXPECT_EQ(scsi->device_calls, 1);  // reset on the way

  ds = drives({kUsed, kUsed, kUsed});
  // A single failed deallocation is enough to keep INIT, and the sync starts at 0.
  ds[2]->dealloc_result = -os::kEIO;
  g = make(0, DGM_RAID5, ds, DGF_INIT, 0, DGIT_DEFAULT);
  EXPECT_EQ(g->flags(), DGF_DIRTY | DGF_INIT);
  EXPECT_EQ(g->sync_pos(), 0u);
}

TEST_F(DriveGroupTest, SpinningMembersOrForegroundInitZeroTheGroupFirst) {
  struct Case {
    const char* what;
    bool rotational;
    std::int32_t init_type;
    std::uint32_t want_flags;
    int want_deallocs;
  };
  // The default type sets ZERO_INIT only when a member spins, and foreground sets it always.
  // Background and force-clean never set it. No case trims ds[0]: either a member spins or the
  // type is not the default one.
  const Case cases[] = {
      {"default with a spinning member", true, DGIT_DEFAULT, DGF_DIRTY | DGF_INIT | DGF_ZERO_INIT,
       0},
      {"foreground", false, DGIT_FOREGROUND, DGF_DIRTY | DGF_INIT | DGF_ZERO_INIT, 0},
      {"background", true, DGIT_BACKGROUND, DGF_DIRTY | DGF_INIT, 0},
      {"force clean", true, DGIT_FORCE_CLEAN, DGF_DIRTY | DGF_INIT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = drives({kUsed, kUsed, kUsed});
    ds[1]->rotational = c.rotational;
    const auto g = make(0, DGM_RAID5, ds, DGF_INIT, 0, c.init_type);
    EXPECT_EQ(g->flags(), c.want_flags);
    EXPECT_EQ(ds[0]->deallocs, c.want_deallocs);
  }
}

// A restored group keeps its stored initialisation: never trimmed, never
// marked for zeroing, whatever its type and members; an unclean stop only
// moves its position back to the start.
TEST_F(DriveGroupTest, ARestoredGroupIsNeitherTrimmedNorZeroed) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint64_t sync;
    std::int32_t init_type;
    bool rotational;
    std::uint32_t want_flags;
    std::uint64_t want_sync;
  };
  const Case cases[] = {
      {"unclean stop, solid state", DGF_INIT | DGF_DIRTY, 500, DGIT_DEFAULT, false,
       DGF_INIT | DGF_DIRTY, 0},
      {"clean stop before any progress", DGF_INIT, 0, DGIT_DEFAULT, false, DGF_INIT | DGF_DIRTY,
       0},
      {"clean stop midway", DGF_INIT, 500, DGIT_DEFAULT, false, DGF_INIT | DGF_DIRTY, 500},
      {"a member spins now", DGF_INIT, 0, DGIT_DEFAULT, true, DGF_INIT | DGF_DIRTY, 0},
      {"zeroing asked for at creation", DGF_INIT | DGF_ZERO_INIT, 0, DGIT_FOREGROUND, false,
       DGF_INIT | DGF_ZERO_INIT | DGF_DIRTY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ds = drives({kUsed, kUsed, kUsed});
    ds[1]->rotational = c.rotational;
    // kRestored is what turns off the trim and zeroing decisions tested above.
    const auto g = make(0, DGM_RAID5, ds, c.flags, c.sync, c.init_type, {}, GroupOrigin::kRestored);
    EXPECT_EQ(g->flags(), c.want_flags);
    EXPECT_EQ(g->sync_pos(), c.want_sync);
    for (const auto& d : ds) EXPECT_EQ(d->deallocs, 0);
  }
}

TEST_F(DriveGroupTest, HeadStripeReservesOneBlockPerDataMember) {
  // With DGF_SKIP_HEAD_STRIPE the used mark starts at: RAID6 of 6 at 4, RAID5 of 3 at 2, RAID10 of
  // 4 at 4, RAID1 of 2 at 1, RAID0 of 3 at 3.
  const std::pair<std::int32_t, std::size_t> cases[] = {
      {DGM_RAID6, 6}, {DGM_RAID5, 3}, {DGM_RAID10, 4}, {DGM_RAID1, 2}, {DGM_RAID0, 3}};
  const std::uint64_t want[] = {4, 2, 4, 1, 3};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [mode, n] = cases[i];
    const auto g = make(0, mode, drives(std::vector<std::uint32_t>(n, kUsed)),
                        DGF_SKIP_HEAD_STRIPE);
    EXPECT_EQ(g->used_block_num(), want[i]) << "mode " << mode;
    EXPECT_EQ(g->free_block_num(), kBlocks - want[i]) << "mode " << mode;
  }
  // Without the flag nothing is reserved.
  EXPECT_EQ(make(0, DGM_RAID6, drives({kUsed, kUsed, kUsed, kUsed}))->used_block_num(), 0u);
}

TEST_F(DriveGroupTest, UpdateWritesTheStagedRecordBytes) {
  auto ds = drives({kUsed, kUsed, kUsed});
  // ds[0] forwards doorbells and ds[1] is replaced by a spinning SCSI drive with id 1. Each has
  // its own queue settings, so their member entries differ. ds[2]'s member parameter shows
  // little-endian in the last four bytes of its entry.
  ds[0]->set_dblfwd(true);
  ds[0]->set_queue(15, 9);
  auto scsi = test::group_drive(1, PDT_SCSI, kUsed);
  scsi->rotational = true;
  scsi->set_queue(9, 12);
  ds[1] = scsi;
  ds[2]->member_param = 0x01020304;
  std::uint8_t* r = staged(1);
  std::memset(r, 0x5A, 288);
  r[6] = 0xFE;  // bits 1-7 of the attribute byte are not the host's

  const auto g = make(1, DGM_RAID5, ds, DGF_READONLY, 777);
  // The header holds mode and state as 16-bit values, then the member count 3, then the bytes 5 to
  // 8. Bytes 9 to 15 keep the 0x5A fill, so the group never writes them.
  EXPECT_EQ(read<std::uint16_t>(r + 0), DGM_RAID5);
  EXPECT_EQ(read<std::uint16_t>(r + 2), DGS_OPTIMAL);
  EXPECT_EQ(r[4], 3);
  EXPECT_EQ(r[5], 0);
  // READONLY sets bit 0, and the upper seven bits from the page are kept, so 0xFE becomes 0xFF.
  EXPECT_EQ(r[6], 0xFF);
  EXPECT_EQ(r[7], 0);
  EXPECT_EQ(r[8], RBS_NORMAL);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(r[i], 0x5A) << i;
  // The size in blocks is at byte 16 and the sync position 777 at byte 24.
  EXPECT_EQ(read<std::uint64_t>(r + 16), kBlocks);
  EXPECT_EQ(read<std::uint64_t>(r + 24), 777u);
  // Each member has one 8-byte entry from byte 32: its id, its state, two bytes that vary with the
  // drive settings made above, then the member parameter, whose default is 1.
  const std::uint8_t entries[3][8] = {
      {0, PDS_ONLINE, 0x41, 0x9F, 1, 0, 0, 0},
      {1, PDS_ONLINE, 0x83, 0xC9, 1, 0, 0, 0},
      {2, PDS_ONLINE, 0x01, 0x00, 4, 3, 2, 1},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(r + 32 + 8 * i, entries[i], 8), 0) << "member " << i;
  }
  EXPECT_EQ(r[32 + 8 * 3], 0x5A);  // no entry beyond the members

  // Clearing read-only clears only bit 0.
  g->set_flags(g->flags() & ~static_cast<std::uint32_t>(DGF_READONLY));
  // The changed flags reach the record only through this explicit Update.
  g->Update();
  EXPECT_EQ(r[6], 0xFE);
}

// Records hold 32 members; a damaged configuration naming more must not
// write past them.
TEST_F(DriveGroupTest, MembersBeyondTheRecordsAreNeverWritten) {
  std::memset(staged(1), 0x5A, 288);
  const auto g = make(0, DGM_RAID0, drives(std::vector<std::uint32_t>(33, kUsed)));
  // Group 1's record was filled first, so any write past group 0's 32 entries would show there.
  // The member count is capped at 32, and Start and Resume refuse the group.
  EXPECT_EQ(staged(0)[4], 32);
  EXPECT_EQ(staged(1)[0], 0x5A);
  EXPECT_EQ(g->Start(), -os::kEINVAL);
  EXPECT_EQ(g->Resume(), -os::kEINVAL);
}

TEST_F(DriveGroupTest, AFailedGroupFreesItsSlotAndKeepsTheRestOfTheRecord) {
  std::uint8_t* r = staged(0);
  std::memset(r, 0x5A, 288);
  // Two of four RAID5 members are lost and stale, so the group fails and is marked inconsistent.
  const auto g = make(0, DGM_RAID5, drives({kUsed, kUsed, kLostStale, kLostStale}));
  EXPECT_EQ(g->state(), DGS_FAILED);
  EXPECT_TRUE(g->has_flag(DGF_INCONSISTENT));
  EXPECT_EQ(read<std::uint16_t>(r + 0), DGM_RAID5);
  EXPECT_EQ(read<std::uint64_t>(r + 16), kBlocks);
  // Freeing the slot only zeroes the member count. Mode, size and the other fill bytes stay.
  EXPECT_EQ(r[4], 0);
  for (int i : {2, 3, 5, 6, 7, 8, 24, 31, 32, 287}) EXPECT_EQ(r[i], 0x5A) << i;
}

TEST_F(DriveGroupTest, UpdateMarksMembersThatAreNeitherOnlineNorRebuildingStale) {
  // The lost member is marked degraded with rebuild position 0. The used member that was already
  // degraded becomes a rebuild target.
  auto ds = drives({kUsed, kLost, kUsed | PDF_DEGRADED});
  make(0, DGM_RAID1, ds);
  EXPECT_FALSE(ds[0]->has_flag(PDF_DEGRADED));
  EXPECT_TRUE(ds[1]->has_flag(PDF_DEGRADED));
  EXPECT_EQ(ds[1]->rebuild_pos(), 0u);
  EXPECT_EQ(ds[2]->state(), PDS_REBUILD);
}

TEST_F(DriveGroupTest, ZeroingAndRunningChecksShowInTheRecord) {
  // Zeroing: the zero-init byte, and the fixed speed whatever the group's own.
  auto ds = drives({kUsed, kUsed, kUsed});
  // Foreground initialisation zeroes the group. Byte 7 becomes 1 and the speed byte becomes 16,
  // although the group's own speed is RBS_NORMAL.
  make(0, DGM_RAID5, ds, DGF_INIT, 0, DGIT_FOREGROUND);
  EXPECT_EQ(staged(0)[7], 1);
  EXPECT_EQ(staged(0)[8], 16);

  CcLink cc;
  // The running check covers group 1 with auto-fix at position 4242. The record shows it only for
  // group 1, and only while the group is not degraded. Otherwise the byte is 0 and the position is
  // the sync position 99.
  cc.running = [] { return CcCoverage{1, CCP_AUTO_FIX, 4242}; };
  struct Case {
    const char* what;
    std::int32_t dg_id;
    std::vector<std::uint32_t> members;
    std::int32_t want_state;
    std::uint8_t want_policy;
    std::uint64_t want_pos;
  };
  const Case cases[] = {
      {"partially degraded group under check", 1, {kUsed, kUsed, kUsed, kUsed, kUsed, kLost},
       DGS_PARTIALLY_DEGRADED, CCP_AUTO_FIX, 4242},
      {"degraded group is not checked", 1, {kUsed, kUsed, kUsed, kUsed, kLost, kLost},
       DGS_DEGRADED, 0, 99},
      {"another group's check", 2, {kUsed, kUsed, kUsed, kUsed, kUsed, kUsed}, DGS_OPTIMAL, 0,
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto g = make(c.dg_id, DGM_RAID6, drives(c.members), 0, 99, DGIT_BACKGROUND, cc);
    EXPECT_EQ(g->state(), c.want_state);
    EXPECT_EQ(staged(c.dg_id)[5], c.want_policy);
    EXPECT_EQ(read<std::uint64_t>(staged(c.dg_id) + 24), c.want_pos);
  }
}

TEST_F(DriveGroupTest, RebuildSpeedChangesReachTheGpuOnlyWhenItWorksOnTheGroup) {
  const auto g = make(0, DGM_RAID5, drives({kUsed, kUsed, kUsed}));
  // SetRebuildSpeed returns true only when the group is rebuilding or a check runs on it. The
  // stored speed changes either way.
  EXPECT_FALSE(g->SetRebuildSpeed(RBS_NORMAL));
  EXPECT_FALSE(g->SetRebuildSpeed(RBS_HIGH));  // optimal, nothing running
  EXPECT_EQ(g->rebuild_speed(), RBS_HIGH);
  // Writing a check policy into group 0's active record makes a check count as running.
  ipc->active_dg[0].bytes[kDgRecordCcPolicy] = CCP_STOP_ON_ERROR;  // a check runs on it
  EXPECT_TRUE(g->SetRebuildSpeed(RBS_LOW));

  // A member already marked degraded puts the group into recovery, which is enough for the speed
  // to be passed on.
  const auto rebuilding = make(1, DGM_RAID5, drives({kUsed, kUsed, kUsed | PDF_DEGRADED}));
  EXPECT_EQ(rebuilding->state(), DGS_RECOVERY);
  EXPECT_TRUE(rebuilding->SetRebuildSpeed(RBS_EXTREME));
}

TEST_F(DriveGroupTest, MembersAreReplacedRemovedAndSwappedByGuid) {
  auto ds = drives({kUsed, kUsed, kUsed});
  // Members are bound to group 0 first, so removal can be seen to unbind them.
  for (auto& d : ds) d->bind_dg(0, false);
  const auto g = make(0, DGM_RAID5, ds);
  auto spare = test::group_drive(7, PDT_NVME_PCI, 0);
  EXPECT_EQ(g->RemoveMember(spare), -os::kENOENT);
  EXPECT_EQ(g->SwapMember(spare, spare), -os::kENOENT);

  // RemoveMember returns the member's index and clears its group and its USED flag. ReplaceMember
  // puts the spare at that index as a rebuild target from 0 and resets it once.
  EXPECT_EQ(g->RemoveMember(ds[1]), 1);
  EXPECT_EQ(ds[1]->dg_id(), -1);
  EXPECT_FALSE(ds[1]->has_flag(PDF_USED));
  g->ReplaceMember(spare, 1);
  EXPECT_EQ(g->members()[1], spare);
  EXPECT_EQ(spare->dg_id(), 0);
  EXPECT_EQ(spare->state(), PDS_REBUILD);
  EXPECT_EQ(spare->rebuild_pos(), 0u);
  EXPECT_EQ(spare->device_calls, 1);  // reset

  auto other = test::group_drive(8, PDT_NVME_PCI, 0);
  // SwapMember puts the new drive in the old one's slot, unbinds the old drive and starts a
  // rebuild on the new one. FindPD goes by drive id, so id 2 is no longer found.
  EXPECT_EQ(g->SwapMember(ds[2], other), 0);
  EXPECT_EQ(g->members(), (std::vector<PhysicalDrivePtr>{ds[0], spare, other}));
  EXPECT_EQ(ds[2]->dg_id(), -1);
  EXPECT_EQ(other->state(), PDS_REBUILD);
  EXPECT_EQ(g->FindPD(8), other);
  EXPECT_EQ(g->FindPD(2), nullptr);
}

TEST_F(DriveGroupTest, VirtualDrivesStackFromTheUsedMark) {
  // In a RAID1 of 2 with the head stripe skipped, one block is reserved, so the first drive starts
  // at 1.
  const auto g = make(0, DGM_RAID1, drives({kUsed, kUsed}), DGF_SKIP_HEAD_STRIPE);
  ASSERT_NE(g->CreateVD(drive_config(0, 1, 1000)), nullptr);
  // A new drive must start at the used mark: after 1 + 1000 blocks that is 1001, as the log shows.
  EXPECT_EQ(g->CreateVD(drive_config(1, 0, 100)), nullptr);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: VD1 block offset 0 != 1001"));
  EXPECT_EQ(g->CreateVD(drive_config(0, 1001, 100)), nullptr);  // id in use
  // kBlocks blocks from 1001 would run past the end of the group.
  EXPECT_EQ(g->CreateVD(drive_config(1, 1001, kBlocks)), nullptr);  // more than is free
  VornaVirtualDrive* vd1 = g->CreateVD(drive_config(1, 1001, 500));
  ASSERT_NE(vd1, nullptr);
  EXPECT_EQ(vd1->vd_key(), 1u);
  // 1 + 1000 + 500 = 1501 blocks used.
  EXPECT_EQ(g->used_block_num(), 1501u);
  EXPECT_EQ(g->free_block_num(), kBlocks - 1501);
  EXPECT_EQ(g->last_vd_id(), 1);
  // Any block inside a drive's range finds it: 1000 is the last block of VD0. 1501 lies past VD1,
  // and 0 is the reserved head block.
  EXPECT_EQ(g->FindVDByOffset(1000), g->FindVD(0));
  EXPECT_EQ(g->FindVDByOffset(1001), vd1);
  EXPECT_EQ(g->FindVDByOffset(1501), nullptr);
  EXPECT_EQ(g->FindVDByOffset(0), nullptr);

  EXPECT_EQ(g->DeleteVD(5), -os::kENOENT);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not remove nonexistent VD5"));
  EXPECT_EQ(g->StopVD(5), -os::kENOENT);
  EXPECT_EQ(g->CheckVD(5), -os::kENOENT);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not check nonexistent VD5"));
  // Deleting from the top down brings the used mark back to the single head block, and last_vd_id
  // becomes -1 once no drive is left.
  EXPECT_EQ(g->DeleteVD(1), 0);
  EXPECT_EQ(g->DeleteVD(0), 0);
  EXPECT_EQ(g->used_block_num(), 1u);
  EXPECT_EQ(g->free_block_num(), kBlocks - 1);
  EXPECT_EQ(g->last_vd_id(), -1);
}

// Blocks of an entry the group could not take stay reserved: the next drive
// lines up after them, and deleting drives frees only what lies above every
// drive and reservation. A damaged entry reaching past the group reserves
// the rest of it.
TEST_F(DriveGroupTest, ReservedBlocksAreNeverGivenToAnotherDrive) {
  const auto g = make(0, DGM_RAID1, drives({kUsed, kUsed}), DGF_SKIP_HEAD_STRIPE);
  ASSERT_NE(g->CreateVD(drive_config(0, 1, 1000)), nullptr);
  // ReserveBlocks takes a range with no drive behind it, which raises the used mark to 1501.
  g->ReserveBlocks(1001, 500);  // an entry refused where it stands
  EXPECT_EQ(g->used_block_num(), 1501u);
  EXPECT_EQ(g->free_block_num(), kBlocks - 1501);
  // Offset 1001 falls inside the reservation, so the next drive has to start at 1501.
  EXPECT_EQ(g->CreateVD(drive_config(2, 1001, 10)), nullptr);
  ASSERT_NE(g->CreateVD(drive_config(2, 1501, 10)), nullptr);
  EXPECT_EQ(g->last_vd_id(), 2);

  // Deleting VD2 lowers the mark only to the top of the reservation, 1501.
  EXPECT_EQ(g->DeleteVD(2), 0);
  EXPECT_EQ(g->last_vd_id(), 0) << "the highest id still held";
  EXPECT_EQ(g->used_block_num(), 1501u);
  EXPECT_EQ(g->DeleteVD(0), 0);
  EXPECT_EQ(g->used_block_num(), 1501u) << "below a reservation nothing comes free";
  EXPECT_EQ(g->last_vd_id(), -1);

  // A range that reaches past the end reserves up to kBlocks and no further, even when its end
  // overflows 64 bits, as with UINT64_MAX - 1 plus 4.
  g->ReserveBlocks(kBlocks - 5, 10);
  g->ReserveBlocks(UINT64_MAX - 1, 4);
  EXPECT_EQ(g->used_block_num(), kBlocks);
  EXPECT_EQ(g->free_block_num(), 0u);
}

TEST_F(DriveGroupTest, IdentityTextsMustFitTheDriversFields) {
  const auto g = make(0, DGM_RAID1, drives({kUsed, kUsed}));
  VirtualDriveConfig good;
  // The limits are 222 characters for the NQN, 40 for the model, 20 for the serial and 8 for the
  // firmware revision. Each bad edit goes one character over or clears the NQN or model.
  good.set_nqn(std::string(222, 'n'));
  good.set_model(std::string(40, 'm'));
  good.set_serial(std::string(20, 's'));
  good.set_fw_rev(std::string(8, 'f'));
  good.set_block_num(10);
  using Edit = std::function<void(VirtualDriveConfig&)>;
  const Edit bad[] = {
      [](VirtualDriveConfig& c) { c.set_nqn(std::string(223, 'n')); },
      [](VirtualDriveConfig& c) { c.clear_nqn(); },
      [](VirtualDriveConfig& c) { c.set_model(std::string(41, 'm')); },
      [](VirtualDriveConfig& c) { c.clear_model(); },
      [](VirtualDriveConfig& c) { c.set_serial(std::string(21, 's')); },
      [](VirtualDriveConfig& c) { c.set_fw_rev(std::string(9, 'f')); },
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    log.clear();
    VirtualDriveConfig c = good;
    bad[i](c);
    EXPECT_EQ(g->CreateVD(c), nullptr) << i;
    EXPECT_TRUE(log.contains(spdlog::level::err, "create_vd: Invalid nvme name size")) << i;
  }
  // Refused configurations reserve no blocks.
  EXPECT_EQ(g->used_block_num(), 0u);
  EXPECT_NE(g->CreateVD(good), nullptr);
}

// A cached drive shows the worse of its own group and its cache's group, and
// its path is the mapping's only while the mapping is up.
TEST_F(DriveGroupTest, CacheLinksShapeStateAndPaths) {
  const auto fast = make(0, DGM_RAID1, drives({kUsed, kUsed}));
  // One of three RAID5 members is lost, which leaves this group degraded.
  const auto slow = make(1, DGM_RAID5, drives({kUsed, kUsed, kLost}));
  ASSERT_EQ(slow->state(), DGS_DEGRADED);
  VornaVirtualDrive* cache = fast->CreateVD(drive_config(0, 0, 100));
  VornaVirtualDrive* cached = slow->CreateVD(drive_config(0, 0, 100));
  ASSERT_TRUE(cache && cached);
  // Group 1, drive 0 gives key 0x10000, while group 0, drive 1 gave key 1.
  EXPECT_EQ(cached->vd_key(), 0x10000u);
  EXPECT_EQ(cached->GetState(), DGS_DEGRADED);
  EXPECT_EQ(cache->GetState(), DGS_OPTIMAL);

  // The worse state shows through from the cache's side too.
  const auto worse = make(2, DGM_RAID1, drives({kUsed, kLost}));
  VornaVirtualDrive* cached_by_worse = fast->CreateVD(drive_config(1, 100, 100));
  VornaVirtualDrive* worse_cache = worse->CreateVD(drive_config(0, 0, 100));
  // GetState follows the cache link and shows the state of worse's group instead of fast's optimal
  // one.
  cached_by_worse->set_cache_vd(worse_cache);
  EXPECT_EQ(cached_by_worse->GetState(), worse->state());

  cached->set_cache_vd(cache);
  // The links go both ways: cached points to its cache, and the cache points back to its backend.
  cache->set_backend_vd(cached);
  EXPECT_EQ(cached->GetState(), DGS_DEGRADED);
  // A drive serving as a cache shows a fixed label as its display path. The backend shows none
  // until a mapping is set up.
  EXPECT_EQ(cache->GetDisplayPath(true), "= Stripe Cache =");
  EXPECT_EQ(cached->GetDisplayPath(true), "");  // no mapping yet
  // GetDevPath looks the disk up and gives N/A when none is found, while dev_path keeps the empty
  // stored path.
  EXPECT_EQ(cache->GetDevPath(), "N/A");        // no disk carries its name
  EXPECT_EQ(cache->dev_path(), "");

  // Neither drive is started: nothing is busy, nothing can be set up.
  EXPECT_EQ(cached->Check(), 0);
  EXPECT_EQ(cache->Check(), 0);
  EXPECT_EQ(slow->CheckVD(0), 0);
  // The drive is not started, so setup fails with kEINVAL and logs that. Without a cache link it
  // also fails.
  EXPECT_EQ(cached->SetupStripeCache(false), -os::kEINVAL);
  EXPECT_TRUE(log.contains(spdlog::level::err, "BUG: VD not started while setting up stripe-cache"));
  cached->set_cache_vd(nullptr);
  EXPECT_EQ(cached->SetupStripeCache(false), -os::kEINVAL);
  float progress = 0;
  // With no mapping, flush progress reports complete and removal returns 0.
  EXPECT_EQ(cached->GetCacheFlushProgress(progress), 0);
  EXPECT_EQ(progress, 1.0F);
  EXPECT_EQ(cached->RemoveStripeCache(true, &progress), 0);  // no mapping to remove

  // The drive was never started, so no warning about destroying a running drive is logged.
  cached->WarnDestroyRunning();
  EXPECT_FALSE(log.mentions("Destroying running"));
}

TEST_F(DriveGroupTest, VolatileCachesOfOnlineMembersAreFlushed) {
  // Only ds[0] is online with its volatile cache on. ds[1] has the cache off, and ds[2] is lost.
  auto ds = drives({kUsed, kUsed | PDF_VWC_OFF, kLost});
  const auto g = make(0, DGM_RAID5, ds);
  EXPECT_EQ(g->FlushVolatileWriteCache(), 0);
  ASSERT_EQ(ds[0]->requests.size(), 1u);
  // The flush is sent as one 4096-byte internal-flush request.
  EXPECT_EQ(ds[0]->requests[0].direction, kInternalFlush);
  EXPECT_EQ(ds[0]->requests[0].length, 4096u);
  EXPECT_TRUE(ds[1]->requests.empty());
  EXPECT_TRUE(ds[2]->requests.empty());
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: flush vwc-on PD0"));
  // A member's I/O failure is returned from the flush.
  ds[0]->io_failure = -os::kEIO;
  EXPECT_EQ(g->FlushVolatileWriteCache(), -os::kEIO);
}

TEST_F(DriveGroupTest, DeleteNeedsAnEmptyGroupAndFreesTheSlot) {
  std::vector<std::int32_t> cleared;
  CcLink cc;
  // Records which groups had their check errors cleared.
  cc.clear_error = [&](std::int32_t dg) { cleared.push_back(dg); };
  auto ds = drives({kUsed, kUsed});
  for (auto& d : ds) d->bind_dg(3, false);
  const auto g = make(3, DGM_RAID1, ds, 0, kSyncComplete, DGIT_BACKGROUND, cc);
  ASSERT_EQ(staged(3)[4], 2);
  ASSERT_NE(g->CreateVD(drive_config(0, 0, 1)), nullptr);
  // A group that still holds a drive cannot be deleted, and it keeps its members and its record.
  EXPECT_EQ(g->Delete(), -os::kEBUSY);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG3: Deleting DG which contains VD"));
  EXPECT_EQ(g->members().size(), 2u);
  EXPECT_EQ(staged(3)[4], 2);

  ASSERT_EQ(g->DeleteVD(0), 0);
  // Once the group is empty, Delete unbinds the members and returns them to unconfigured-good. It
  // also zeroes the member count in the record and clears check errors for group 3 once.
  EXPECT_EQ(g->Delete(), 0);
  EXPECT_TRUE(g->members().empty());
  EXPECT_EQ(staged(3)[4], 0);
  EXPECT_EQ(ds[0]->dg_id(), -1);
  EXPECT_EQ(ds[1]->state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(cleared, std::vector<std::int32_t>{3});
}

TEST_F(DriveGroupTest, EndOfBackgroundWorkCompletesTheGroup) {
  std::vector<std::int32_t> cleared;
  CcLink cc;
  cc.clear_error = [&](std::int32_t dg) { cleared.push_back(dg); };
  auto ds = drives({kUsed, kUsed, kUsed | PDF_DEGRADED});
  // The degraded member puts the group into recovery. ResetBackgroundState then completes the
  // sync, drops INIT, RESYNC and ZERO_INIT, brings the member online and clears check errors.
  const auto g = make(0, DGM_RAID5, ds, DGF_ZERO_INIT, 40, DGIT_BACKGROUND, cc);
  ASSERT_EQ(g->state(), DGS_RECOVERY);
  g->ResetBackgroundState();
  EXPECT_EQ(g->sync_pos(), kSyncComplete);
  EXPECT_EQ(g->flags() & (DGF_INIT | DGF_RESYNC | DGF_ZERO_INIT), 0u);
  EXPECT_EQ(ds[2]->state(), PDS_ONLINE);
  EXPECT_EQ(cleared, std::vector<std::int32_t>{0});

  // A member returned during a resync restarts it: the position stays.
  g->set_flags(g->flags() | DGF_RESYNC);
  g->set_sync_pos(0);
  // With the restart set, the position stays at 0, and the next Update clears the request.
  g->set_resync_restart(true);
  g->ResetBackgroundState();
  EXPECT_EQ(g->sync_pos(), 0u);
  g->Update();
  EXPECT_FALSE(g->resync_restart());
}

}  // namespace
}  // namespace vorna
