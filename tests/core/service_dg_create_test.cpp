// Drive-group creation on an activated service: the refusals and what they
// leave untouched, the new group in the service, the configuration, the
// kernel driver and on the members' disks, and the undo when a step fails.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/dg_service_fixture.h"
#include "tests/notify/recording_listener.h"
#include "tests/support/thread_start_refusal.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_backing.h"
#include "vornaserver/sim/storage/sim_nvme.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

class ServiceDgCreate : public test::DgServiceTest {
 protected:
  // Returns the sparse backing of namespace 1 on controller "nv<controller>", the bytes that a
  // drive's disk holds.
  std::shared_ptr<sim::SparseBacking> backing(int controller) {
    return machine().storage().nvme_controller("nv" + std::to_string(controller))->namespace_backing(1);
  }
  // Reads length bytes at offset into a new vector. A nonzero return from read fails the calling
  // test.
  static std::vector<std::uint8_t> bytes(sim::SparseBacking& disk, std::uint64_t offset,
                                         std::uint64_t length) {
    std::vector<std::uint8_t> out(length);
    EXPECT_EQ(disk.read(offset, out.data(), length), 0u);
    return out;
  }
};

TEST_F(ServiceDgCreate, RefusedRequestsChangeNothing) {
  VornaService& s = with_free_drives();
  // Group 0 already exists on drives 0 and 1, so later refusals must leave exactly one group.
  ASSERT_EQ(create(s, {0, 1}, DGM_RAID1).dg_id(), 0);
  PhysicalDriveEditRequest hotspare;
  hotspare.set_pd_id(4);
  hotspare.set_attr("hotspare");
  hotspare.set_val("global");
  PhysicalDriveEditReply edited;
  // Drive 4 becomes a global hotspare, which makes it unusable as a member.
  ASSERT_TRUE(s.PhysicalDriveEdit(nullptr, &hotspare, &edited).ok());
  // A drive the configuration knows but the service does not hold.
  ASSERT_EQ(config().AddPhysicalDrive("nqn.2023-06.dev.vornasim:gone", PDT_NVME_PCI, 0, 7, 2000, 0,
                                      0),
            7);
  // Saves and kicks are counted after the setup. PD7 now exists in the configuration but not among
  // the service's drives.
  const std::uint64_t saves_before = saves();
  const std::uint64_t kicks_before = kicks(s);
  log.clear();

  const std::string pd = "PD2 guid " + guid(2);
  // The mode is an int so that values with no enumerator, 0 and 6, can be sent. Both are reported
  // as UNKNOWN.
  const struct {
    std::vector<std::uint32_t> ids;
    int mode;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {{}, DGM_RAID0, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
      {{2}, DGM_RAID1, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID1: 1"},
      {{2, 3, 5}, DGM_RAID10, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3"},
      {{2, 3}, DGM_RAID5, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID5: 2"},
      {{2, 3, 5}, DGM_RAID6, grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3"},
      {{2}, 0, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 1"},
      {{2, 3, 5}, 6, grpc::StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 3"},
      // The first unknown id decides, whatever follows it.
      {{2, 9, 3}, DGM_RAID5, grpc::StatusCode::NOT_FOUND, "Failed to get PD9 guid"},
      {{4294967295u}, DGM_RAID0, grpc::StatusCode::NOT_FOUND, "Failed to get PD4294967295 guid"},
      {{7, 9}, DGM_RAID1, grpc::StatusCode::NOT_FOUND, "PD7 not in physical_drives"},
      {{2, 0}, DGM_RAID1, grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 guid " + guid(0) + " not in valid state: online"},
      {{2, 4}, DGM_RAID1, grpc::StatusCode::FAILED_PRECONDITION,
       "PD4 guid " + guid(4) + " is hotspare"},
      {{2, 3, 2}, DGM_RAID5, grpc::StatusCode::FAILED_PRECONDITION, pd + " is named more than once"},
      {{2, 2}, DGM_RAID1, grpc::StatusCode::FAILED_PRECONDITION, pd + " is named more than once"},
  };
  // Each refusal has an exact code and message and no details. Its reply is all zeros, and the
  // error log carries the message behind "CreateDG: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    grpc::Status status;
    const DriveGroupCreateReply reply =
        create(s, c.ids, static_cast<DriveGroupMode>(c.mode), &status);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(status.error_details().empty());
    EXPECT_EQ(reply.dg_id(), 0);
    EXPECT_EQ(reply.dg_uuid(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + c.message));
  }

  // After every refusal the service still holds one group. Drives 2, 3 and 5 stay free, with no
  // group in their stored entries.
  EXPECT_EQ(s.dg_map().size(), 1u);
  EXPECT_EQ(config().message().dg_map_size(), 1);
  for (int id : {2, 3, 5}) {
    EXPECT_EQ(drive(s, id)->state(), PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive_entry(id).dg_id(), -1);
  }
  EXPECT_EQ(saves(), saves_before);
  EXPECT_EQ(kicks(s), kicks_before);
  // Only group 0's creation was recorded, and no drive was ever bound.
  EXPECT_EQ(dg_events(s, 20009), std::vector<std::string>{"0"});
  EXPECT_FALSE(log.mentions("Binding PD"));
}

TEST_F(ServiceDgCreate, ARaid5GroupReachesTheDriverTheDisksAndTheNextRun) {
  VornaService& s = with_free_drives(4);
  // Old partition tables, and bytes beside them that must survive (the backup
  // table is the last 4 KiB of the disk).
  const std::vector<std::uint8_t> stale(3 * 4096, 0xA5);
  for (int id : {0, 1, 2}) {
    // tail is a byte offset: (usable_sectors + 131064) * 512. For example, 1000 usable sectors
    // give 132064 * 512 = 67616768. The stale bytes cover 8 KiB before tail and 4 KiB after it.
    const std::uint64_t tail = (drive(s, id)->usable_sectors() + 131064) * 512;
    // The stale bytes cover the first 8 KiB of each member.
    ASSERT_EQ(backing(id)->write(0, stale.data(), 8192), 0u);
    ASSERT_EQ(backing(id)->write(tail - 8192, stale.data(), stale.size()), 0u);
  }
  test::RecordingListener listener;
  // The listener records the kinds in each notice the service sends during the create.
  s.notifier()->AddListener(&listener);
  const std::uint64_t saves_before = saves();
  const std::uint64_t kicks_before = kicks(s);

  // Member order is the order of the ids, not of the drives.
  const DriveGroupCreateReply reply = create(s, {2, 0, 1}, DGM_RAID5);
  ResourceNotifier(*s.notifier());
  s.notifier()->RemoveListener(&listener);

  ASSERT_EQ(reply.dg_id(), 0);
  ASSERT_EQ(s.dg_map().count(0), 1u);
  const VornaDriveGroup& group = *s.dg_map().at(0);
  std::uint64_t smallest = UINT64_MAX;
  for (int id : {0, 1, 2}) smallest = std::min(smallest, drive(s, id)->usable_sectors());
  // Two times the smallest member's usable sectors divided by 8. For example, 1000 sectors give 2
  // * 125 = 250 blocks.
  const std::uint64_t blocks = 2 * (smallest / 8);
  EXPECT_EQ(member_ids(group), (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_EQ(group.block_num(), blocks);
  EXPECT_EQ(group.state(), DGS_OPTIMAL);
  EXPECT_EQ(group.uuid(), reply.dg_uuid());
  EXPECT_NE(reply.dg_uuid(), 0u);
  for (int id : {0, 1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(drive(s, id)->state(), PDS_ONLINE);
    EXPECT_EQ(drive(s, id)->dg_id(), 0);
    EXPECT_EQ(drive_entry(id).dg_id(), 0);
    EXPECT_TRUE(drive_entry(id).flags() & PDF_USED);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Binding PD" + std::to_string(id) + " -> DG0"));
    // Exactly the two 4 KiB areas are zeroed.
    const std::uint64_t tail = (drive(s, id)->usable_sectors() + 131064) * 512;
    // Only the first 4 KiB and the 4 KiB starting at tail are zeroed. The 4 KiB on each side of
    // them keep the stale bytes.
    EXPECT_EQ(bytes(*backing(id), 0, 4096), std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(bytes(*backing(id), 4096, 4096), std::vector<std::uint8_t>(4096, 0xA5));
    EXPECT_EQ(bytes(*backing(id), tail - 4096, 4096), std::vector<std::uint8_t>(4096, 0xA5));
    EXPECT_EQ(bytes(*backing(id), tail, 4096), std::vector<std::uint8_t>(4096, 0));
  }
  // The drive left out of the request stays free.
  EXPECT_EQ(drive(s, 3)->state(), PDS_UNCONFIGURED_GOOD);

  const DriveGroupConfig& entry = config().message().dg_map().at(0);
  EXPECT_EQ(entry.mode(), DGM_RAID5);
  EXPECT_EQ(entry.block_num(), blocks);
  EXPECT_EQ(entry.uuid(), reply.dg_uuid());
  // The group is marked to skip its head stripe and, under FORCE_CLEAN, not to initialise. Its
  // sync position of UINT64_MAX goes with having no init flag.
  EXPECT_EQ(entry.flags() & (DGF_SKIP_HEAD_STRIPE | DGF_INIT), DGF_SKIP_HEAD_STRIPE);
  EXPECT_EQ(entry.sync_pos(), UINT64_MAX);
  EXPECT_EQ(entry.rebuild_speed(), RBS_HIGH);
  EXPECT_EQ(entry.init_type(), DGIT_FORCE_CLEAN);
  ASSERT_EQ(entry.physical_drives_map_size(), 3);
  EXPECT_EQ(entry.physical_drives_map().at(0), guid(2));
  EXPECT_EQ(entry.physical_drives_map().at(1), guid(0));
  EXPECT_EQ(entry.physical_drives_map().at(2), guid(1));

  // The kernel driver holds the group with the members in request order.
  const auto created = driver().with_state([](sim::DriverState& st) {
    return st.drive_groups.count(0) ? std::optional(st.drive_groups.at(0).created) : std::nullopt;
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->raid_mode, static_cast<std::uint32_t>(DGM_RAID5));
  EXPECT_EQ(created->size_blocks, blocks);
  EXPECT_EQ(created->parity_drives, 1);
  ASSERT_EQ(created->member_count, 3);
  for (int i = 0; i < 3; ++i) {
    const auto& m = *group.members()[static_cast<std::size_t>(i)];
    // Each driver member word encodes the member's instance and ONLINE, in the group's member
    // order.
    EXPECT_EQ(created->members[static_cast<std::size_t>(i)],
              driver::member_word(static_cast<std::uint16_t>(m.instance()), PDS_ONLINE));
  }

  // The request's save, then the one the GPU thread makes for the kick.
  EXPECT_EQ(saves(), saves_before + 2);
  EXPECT_EQ(kicks(s), kicks_before + 1);
  EXPECT_EQ(dg_events(s, 20009), std::vector<std::string>{"0"});
  const std::vector<int> every_kind = {VORNA_PD, VORNA_DG, VORNA_VD, VORNA_CC};
  ASSERT_FALSE(listener.notices().empty());
  // The last notice names every resource kind.
  EXPECT_EQ(listener.notices().back(), every_kind);

  // The next run restores the group from the saved configuration.
  s.Stop();
  // The restart checks that the saved configuration alone rebuilds the group, with the same
  // members, uuid, size, mode and state.
  restart_process();
  VornaService& next = new_service();
  ASSERT_EQ(next.Activate(false), 0);
  ASSERT_EQ(next.dg_map().count(0), 1u);
  const VornaDriveGroup& restored = *next.dg_map().at(0);
  EXPECT_EQ(member_ids(restored), (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_EQ(restored.uuid(), reply.dg_uuid());
  EXPECT_EQ(restored.block_num(), blocks);
  EXPECT_EQ(restored.mode(), DGM_RAID5);
  EXPECT_EQ(restored.state(), DGS_OPTIMAL);
  EXPECT_EQ(drive(next, 2)->state(), PDS_ONLINE);
  EXPECT_EQ(drive(next, 3)->state(), PDS_UNCONFIGURED_GOOD);
  next.Stop();
}

TEST_F(ServiceDgCreate, IdsAreHandedOutInTurnUpToFourGroups) {
  VornaService& s = with_free_drives();
  for (std::uint32_t id = 0; id < 4; ++id) {
    // Each group takes one drive in RAID0, and ids are handed out as 0, 1, 2, 3.
    EXPECT_EQ(create(s, {id}, DGM_RAID0).dg_id(), static_cast<std::int32_t>(id));
  }
  EXPECT_EQ(dg_events(s, 20009), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(groups_in_driver(), (std::set<std::uint32_t>{0, 1, 2, 3}));
  log.clear();

  grpc::Status status;
  // The limit is checked before the drives: even a bad id gets 8.
  for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{4, 5},
                                                std::vector<std::uint32_t>{99}}) {
    // The limit is reached, so both id lists are refused the same way, even list {99}, which names
    // no drive.
    const DriveGroupCreateReply reply = create(s, ids, DGM_RAID1, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Only support four DGs currently");
    EXPECT_EQ(reply.dg_id(), 0);
  }
  // Nothing is logged under CreateDG, and drive 4 stays free.
  EXPECT_FALSE(log.mentions("CreateDG"));
  EXPECT_EQ(drive(s, 4)->state(), PDS_UNCONFIGURED_GOOD);
}

TEST_F(ServiceDgCreate, TheInitTypeDecidesHowTheGroupStarts) {
  VornaService& s = with_free_drives(2);
  const struct {
    DriveGroupMode mode;
    DriveGroupInitType init;
    bool init_flag;
    std::int32_t state;
  } cases[] = {
      {DGM_RAID1, DGIT_FORCE_CLEAN, false, DGS_OPTIMAL},
      {DGM_RAID1, DGIT_BACKGROUND, true, DGS_INIT},
      {DGM_RAID1, DGIT_FOREGROUND, true, DGS_INIT},
      // Solid-state members that trim need no initialisation.
      {DGM_RAID1, DGIT_DEFAULT, false, DGS_OPTIMAL},
      {DGM_RAID0, DGIT_BACKGROUND, false, DGS_OPTIMAL},
  };
  // Each case creates group 0 and then removes it. The empty list of failed groups shows the
  // removal worked, so the next case gets id 0 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.init));
    grpc::Status status;
    // RAID0 takes one member; RAID1 takes two.
    const std::vector<std::uint32_t> ids =
        c.mode == DGM_RAID0 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{0, 1};
    ASSERT_EQ(create(s, ids, c.mode, &status, c.init).dg_id(), 0);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const VornaDriveGroup& group = *s.dg_map().at(0);
    EXPECT_EQ(group.has_flag(DGF_INIT), c.init_flag);
    EXPECT_EQ(group.state(), c.state);
    const DriveGroupConfig& entry = config().message().dg_map().at(0);
    EXPECT_EQ(entry.init_type(), c.init);
    EXPECT_EQ((entry.flags() & DGF_INIT) != 0, c.init_flag);
    // The stored sync position is UINT64_MAX exactly when the group has no init flag.
    EXPECT_EQ(entry.sync_pos() == UINT64_MAX, !c.init_flag);
    EXPECT_TRUE(remove(s, {0}).failed_dgs().empty());
  }
}

TEST_F(ServiceDgCreate, AFailedStepLeavesTheDrivesFreeAndTheIdUnused) {
  VornaService& s = with_free_drives(3);
  const std::uint64_t saves_before = saves();
  const struct {
    std::uint32_t request;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {driver::IOCTL_PCI_INTERNAL_IO, grpc::StatusCode::FAILED_PRECONDITION,
       "Failed to clean PD GPT"},
      {driver::IOCTL_DG_CREATE, grpc::StatusCode::UNAVAILABLE,
       "Failed to create DG0 in kernel module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The given driver request fails with a generic error. The fault is cleared right after the
    // create, so that later requests and the final create succeed.
    driver().faults().fail(c.request, os::err::kGenFailure);
    grpc::Status status;
    const DriveGroupCreateReply reply = create(s, {0, 1, 2}, DGM_RAID5, &status);
    driver().faults().clear();
    // A failure to clean the GPT gives FAILED_PRECONDITION; a failure in the driver's create gives
    // UNAVAILABLE with the id 0 in the message.
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(reply.dg_uuid(), 0u);
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + c.message));
    // After a failed step no group is left in the service, the configuration or the driver, and
    // all three drives are free again.
    EXPECT_TRUE(s.dg_map().empty());
    EXPECT_EQ(config().message().dg_map_size(), 0);
    EXPECT_TRUE(groups_in_driver().empty());
    for (int id : {0, 1, 2}) {
      EXPECT_EQ(drive(s, id)->state(), PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(drive(s, id)->dg_id(), -1);
      EXPECT_EQ(drive_entry(id).dg_id(), -1);
      EXPECT_FALSE(drive_entry(id).flags() & PDF_USED);
    }
  }
  EXPECT_TRUE(log.contains(spdlog::level::info, "Restore PD1 state"));
  EXPECT_EQ(saves(), saves_before);
  EXPECT_TRUE(dg_events(s, 20009).empty());

  // Id 0 was never taken, so the next create gets it and brings the drives online.
  EXPECT_EQ(create(s, {0, 1, 2}, DGM_RAID5).dg_id(), 0);
  EXPECT_EQ(drive(s, 1)->state(), PDS_ONLINE);
}

// No thread to trim or reset the members: the request fails like any other
// failed step, and nothing of the group is left for a save or the next run.
TEST_F(ServiceDgCreate, NoThreadForTheMembersFailsTheRequestAndLeavesNoGroup) {
  VornaService& s = with_free_drives(3);
  const std::uint64_t saves_before = saves();
  // The same message is expected for both init types.
  const std::string message = "Failed to create DG0: no thread to prepare its PDs";
  const struct {
    DriveGroupInitType init;
    std::string logged;
  } cases[] = {
      {DGIT_DEFAULT, "DG0: no thread to deallocate the members: "},
      {DGIT_FORCE_CLEAN, "DG0: no thread to reset the members: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log.clear();
    grpc::Status status;
    DriveGroupCreateReply reply;
    {
      // While the refusal is in scope, thread starts are refused. At least one refusal must happen
      // during the create.
      test::ThreadStartRefusal refusal(pthread_self(), 1000);
      reply = create(s, {0, 1, 2}, DGM_RAID5, &status, c.init);
      EXPECT_GT(refusal.refused(), 0);
    }
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), message);
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + message));
    // The init type decides which step needed the thread: DEFAULT deallocates the members,
    // FORCE_CLEAN resets them.
    EXPECT_TRUE(log.mentions(c.logged));
    // The members' states are restored, as with any other failed step.
    EXPECT_TRUE(log.contains(spdlog::level::info, "Restore PD2 state"));
    EXPECT_EQ(reply.dg_uuid(), 0u);
    EXPECT_TRUE(s.dg_map().empty());
    EXPECT_EQ(config().message().dg_map_size(), 0);
    EXPECT_TRUE(groups_in_driver().empty());
    for (int id : {0, 1, 2}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(drive(s, id)->state(), PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(drive(s, id)->dg_id(), -1);
      EXPECT_EQ(drive_entry(id).dg_id(), -1);
      EXPECT_FALSE(drive_entry(id).flags() & PDF_USED);
    }
  }
  EXPECT_EQ(saves(), saves_before);
  EXPECT_TRUE(dg_events(s, 20009).empty());

  // The next group gets the id and is saved; the next run has only it.
  EXPECT_EQ(create(s, {0, 1}, DGM_RAID1).dg_id(), 0);
  s.Stop();
  restart_process();
  VornaService& next = new_service();
  ASSERT_EQ(next.Activate(false), 0);
  ASSERT_EQ(next.dg_map().size(), 1u);
  EXPECT_EQ(member_ids(*next.dg_map().at(0)), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(config().message().dg_map_size(), 1);
  EXPECT_EQ(drive(next, 2)->state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(drive_entry(2).dg_id(), -1);
  next.Stop();
}

}  // namespace
}  // namespace vorna
