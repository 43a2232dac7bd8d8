// Drive-group deletion, edit and queries on an activated service: per-id
// results, what a deleted group leaves in the configuration (its hotspares
// included, across a restart), every edit text, and the group records.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/core/dg_service_fixture.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

// Fixture for the drive-group request tests, adding hotspare helpers and a driver-side destroy
// counter to the shared drive-group service fixture.
class ServiceDgRequests : public test::DgServiceTest {
 protected:
  // Marks a drive as hotspare through the public drive-edit request, with dgs as the
  // comma-separated list of group ids it should serve, so "0,1" serves groups 0 and 1. The ASSERT
  // inside this void helper returns from the helper only, not from the calling test.
  static void make_hotspare(VornaService& s, std::int32_t pd_id, const std::string& dgs) {
    PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr("hotspare");
    request.set_val(dgs);
    PhysicalDriveEditReply reply;
    ASSERT_TRUE(s.PhysicalDriveEdit(nullptr, &request, &reply).ok());
  }
  // Reads the live hotspare table by the drive's guid rather than its id, so the tests see what
  // the service itself would use; a drive that serves no group gives an empty set.
  static std::set<std::int32_t> hotspare_dgs(VornaService& s, int pd_id) {
    std::set<std::int32_t> dgs;
    s.hotspares().GetHotspareDGs(guid(pd_id), dgs);
    return dgs;
  }
  // Counts the destroy ioctls the simulated driver has handled; tests compare it against a count
  // taken just before the step under test.
  int destroys() { return driver().handled(driver::IOCTL_DG_DESTROY); }
};

TEST_F(ServiceDgRequests, DeletionFreesTheMembersAndForgetsTheGroupsHotspares) {
  VornaService& s = with_free_drives();
  // Group ids are handed out from 0 in creation order, so the RAID1 group is 0 and the RAID0 group
  // is 1.
  ASSERT_EQ(create(s, {0, 1}, DGM_RAID1).dg_id(), 0);
  ASSERT_EQ(create(s, {2}, DGM_RAID0).dg_id(), 1);
  // Drive 3 serves group 0 alone and drive 4 serves both groups, so the deletion must drop a whole
  // hotspare in one case and trim a list in the other.
  make_hotspare(s, 3, "0");
  make_hotspare(s, 4, "0,1");
  const std::uint64_t kicks_before = kicks(s);
  const int destroys_before = destroys();
  // Cleared so that the warning checks below can only be met by the deletion.
  log.clear();

  // An id named twice is deleted once.
  const DriveGroupDeleteReply reply = remove(s, {0, 5, 0});

  // Of the three ids only the unknown 5 is reported; the repeated 0 neither fails nor is deleted a
  // second time.
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).id(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG5 not found");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeleteDG: DG5 not found"));
  // A single event for group 0 confirms the duplicate id did not raise a second deletion.
  EXPECT_EQ(dg_events(s, 20010), std::vector<std::string>{"0"});
  EXPECT_EQ(s.dg_map().count(0), 0u);
  EXPECT_EQ(config().message().dg_map().count(0), 0u);
  // The whole request is followed by one kick, not one per deleted id.
  EXPECT_EQ(kicks(s), kicks_before + 1);
  // The driver's copy went with the kick.
  EXPECT_EQ(destroys(), destroys_before + 1);
  // Group 1 is untouched in the driver while group 0 is gone.
  EXPECT_EQ(groups_in_driver(), std::set<std::uint32_t>{1});
  // Each former member is freed both in the live drive and in its saved entry: unconfigured good,
  // no group, and no used flag.
  for (int id : {0, 1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(drive(s, id)->state(), PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive(s, id)->dg_id(), -1);
    EXPECT_EQ(drive_entry(id).dg_id(), -1);
    EXPECT_FALSE(drive_entry(id).flags() & PDF_USED);
  }
  // Drive 3 served only the deleted group; drive 4 still serves group 1.
  EXPECT_FALSE(drive(s, 3)->has_flag(PDF_HOTSPARE));
  // The saved entry loses the hotspare flag too, not just the live drive.
  EXPECT_FALSE(drive_entry(3).flags() & PDF_HOTSPARE);
  EXPECT_TRUE(drive(s, 4)->has_flag(PDF_HOTSPARE));
  // Drive 4 keeps its flag because group 1 remains; only group 0 is struck from its list.
  EXPECT_EQ(hotspare_dgs(s, 4), std::set<std::int32_t>{1});
  // The saved hotspare table keeps no key for the deleted group.
  EXPECT_EQ(config().message().hotspares().count(0), 0u);

  // The freed drives and id are taken again at once, and a new group 0 does
  // not inherit the old one's hotspares, not even after a restart.
  ASSERT_EQ(create(s, {1, 0}, DGM_RAID1).dg_id(), 0);
  // The service is stopped before the simulated restart, and the next service is built and
  // activated from what the first one left behind.
  s.Stop();
  restart_process();
  VornaService& next = new_service();
  ASSERT_EQ(next.Activate(false), 0);
  // The member order given at creation, 1 then 0, survives the restart.
  EXPECT_EQ(member_ids(*next.dg_map().at(0)), (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(next.dg_map().at(1)->mode(), DGM_RAID0);
  EXPECT_FALSE(drive(next, 3)->has_flag(PDF_HOTSPARE));
  // Drive 3 once served a group 0, but the new group 0 does not pick it back up after the restart.
  EXPECT_TRUE(hotspare_dgs(next, 3).empty());
  EXPECT_EQ(hotspare_dgs(next, 4), std::set<std::int32_t>{1});
  next.Stop();
}

TEST_F(ServiceDgRequests, AGroupWithVirtualDrivesOrNoIdsDeletesNothing) {
  add_drive(0, 0);
  add_drive(1, 0);
  // The group is laid out with one virtual drive, as the refusal text "still has 1VD(s)" shows.
  add_group(0, DGM_RAID1, {0, 1}, 1);
  VornaService& s = activated_without_worker();
  // Baselines for proving that none of the calls below saved or kicked anything.
  const std::uint64_t saves_before = saves();
  const std::uint64_t kicks_before = kicks(s);

  // An empty id list is no error and reports no failures.
  EXPECT_EQ(remove(s, {}).failed_dgs_size(), 0);
  const DriveGroupDeleteReply reply = remove(s, {0});
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).id(), 0u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 9u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG0 still has 1VD(s)");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeleteDG: DG0 still has 1VD(s)"));

  // Ids are unsigned: beyond the int range they name no group, by their own number.
  DriveGroupDeleteRequest large;
  // Both ids exceed the int32 range; read as signed they would be -1 and INT32_MIN. The replies
  // echo the unsigned numbers, so they are not taken as negative ids.
  for (const std::uint32_t id : {4294967295u, 2147483648u}) large.add_dg_ids(id);
  DriveGroupDeleteReply refused;
  ASSERT_TRUE(s.DeleteDG(nullptr, &large, &refused).ok());
  ASSERT_EQ(refused.failed_dgs_size(), 2);
  EXPECT_EQ(refused.failed_dgs(0).id(), 4294967295u);
  EXPECT_EQ(refused.failed_dgs(0).code(), 5u);
  EXPECT_EQ(refused.failed_dgs(0).error_message(), "DG4294967295 not found");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DeleteDG: DG4294967295 not found"));
  EXPECT_EQ(refused.failed_dgs(1).error_message(), "DG2147483648 not found");

  // The group, its saved copy, and its member's state all survive the three refused calls.
  EXPECT_EQ(s.dg_map().count(0), 1u);
  EXPECT_EQ(config().message().dg_map().count(0), 1u);
  EXPECT_EQ(drive(s, 0)->state(), PDS_ONLINE);
  EXPECT_EQ(saves(), saves_before);
  EXPECT_EQ(kicks(s), kicks_before);
  EXPECT_TRUE(dg_events(s, 20010).empty());
}

TEST_F(ServiceDgRequests, RefusedEditsAnswerTheirTextsAndChangeNothing) {
  VornaService& s = with_free_drives(2);
  ASSERT_EQ(create(s, {0, 1}, DGM_RAID1).dg_id(), 0);
  const std::uint64_t saves_before = saves();
  // Taken after creation, so the check at the end proves that no refused edit touched the flags.
  const std::uint32_t flags_before = s.dg_map().at(0)->flags();
  log.clear();

  const struct {
    std::int32_t dg_id;
    std::string attr;
    std::string val;
    grpc::StatusCode code;
    std::string message;
    std::string warning;  // empty: not logged
  } cases[] = {
      // The group is looked up before the attribute.
      {7, "bogus", "x", grpc::StatusCode::NOT_FOUND, "DG7 not found",
       "DriveGroupEdit: DG7 not found"},
      {-1, "marker", "forced_online", grpc::StatusCode::NOT_FOUND, "DG-1 not found",
       "DriveGroupEdit: DG-1 not found"},
      {0, "bogus", "x", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: bogus", ""},
      {0, "Rebuild_speed", "low", grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown attribute: Rebuild_speed", ""},
      {0, "rebuild_speed", "EXTREME", grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: extreme", "DriveGroupEdit: invalid speed value: extreme"},
      {0, "rebuild_speed", "", grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: ", "DriveGroupEdit: invalid speed value: "},
      {0, "rebuild_speed", "HiGh", grpc::StatusCode::FAILED_PRECONDITION,
       "DriveGroupEdit: rebuild_speed is already high",
       "DriveGroupEdit: rebuild_speed is already high"},
      {0, "rebuild_speed", "HIGH\xff", grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: high\xff",
       "DriveGroupEdit: invalid speed value: high\xff"},
      {0, std::string(5000, 'a') + "\xfe", "on", grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown attribute: " + std::string(5000, 'a') + "\xfe", ""},
      {0, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start", ""},
      {0, "rescue_mode", "off", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: off", ""},
      {0, "rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state",
       ""},
      {0, "marker", "forced_online", grpc::StatusCode::FAILED_PRECONDITION,
       "DG0 is not in failed state", ""},
      {0, "marker", "bogus", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: bogus", ""},
  };
  for (const auto& c : cases) {
    // The attribute is cut to 40 characters because one case uses a 5000-character name.
    SCOPED_TRACE(c.attr.substr(0, 40) + "=" + c.val);
    // Cleared for each case, so a warning check cannot be met by an earlier case's output.
    log.clear();
    const grpc::Status status = edit(s, c.dg_id, c.attr, c.val);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (c.warning.empty()) {
      // When no warning is expected, the message text must not appear in the log at any level.
      EXPECT_FALSE(log.mentions(c.message));
    } else {
      EXPECT_TRUE(log.contains(spdlog::level::warn, c.warning));
    }
  }
  EXPECT_EQ(saves(), saves_before);
  EXPECT_EQ(s.dg_map().at(0)->flags(), flags_before);
  // The group was created at high speed, which is why "HiGh" is refused as already high. That
  // case, and "EXTREME" being echoed as "extreme", show that speed values are lowercased before
  // they are checked.
  EXPECT_EQ(s.dg_map().at(0)->rebuild_speed(), RBS_HIGH);
  // Locating values are not lowercased: "Start" is refused as an unknown value, so no drive starts
  // locating.
  EXPECT_FALSE(drive(s, 0)->has_flag(PDF_LOCATING));
}

TEST_F(ServiceDgRequests, RebuildSpeedAndLocatingAreSaved) {
  VornaService& s = with_free_drives(4);
  // The background-initialised group stays in the init state while the other starts optimal; only
  // the first has background work running.
  ASSERT_EQ(create(s, {0, 1}, DGM_RAID1, nullptr, DGIT_BACKGROUND).dg_id(), 0);
  ASSERT_EQ(create(s, {2, 3}, DGM_RAID1).dg_id(), 1);
  ASSERT_EQ(s.dg_map().at(0)->state(), DGS_INIT);
  ASSERT_EQ(s.dg_map().at(1)->state(), DGS_OPTIMAL);

  // Only a group with background work running needs the GPU told at once.
  const struct {
    std::int32_t dg_id;
    std::string val;
    std::int32_t speed;
    // Number of kicks each edit is expected to add.
    std::uint64_t kicks;
  } cases[] = {{0, "Low", RBS_LOW, 1}, {1, "NORMAL", RBS_NORMAL, 0}, {1, "high", RBS_HIGH, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    const std::uint64_t kicks_before = kicks(s);
    const std::uint64_t saves_before = saves();
    // The values come in mixed case; the stored speed and the log both use the enum's lowercase
    // form.
    ASSERT_TRUE(edit(s, c.dg_id, "rebuild_speed", c.val).ok());
    EXPECT_EQ(s.dg_map().at(c.dg_id)->rebuild_speed(), c.speed);
    EXPECT_EQ(config().message().dg_map().at(c.dg_id).rebuild_speed(), c.speed);
    EXPECT_EQ(kicks(s), kicks_before + c.kicks);
    // Only checked as a rise, since an edit may save more than once.
    EXPECT_GT(saves(), saves_before);
  }
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: rebuild speed changed to low"));
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG1: rebuild speed changed to normal"));

  // Start and then stop, so the second round proves the flags are cleared again.
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start);
    const std::uint64_t saves_before = saves();
    ASSERT_TRUE(edit(s, 1, "locating", start ? "start" : "stop").ok());
    EXPECT_TRUE(log.contains(spdlog::level::info, start ? "DG1: Start locating" : "DG1: Stop locating"));
    // Only group 1's members, drives 2 and 3, get the flag, both live and saved; drive 0 of group
    // 0 is left alone.
    for (int id : {2, 3}) {
      EXPECT_EQ(drive(s, id)->has_flag(PDF_LOCATING), start);
      EXPECT_EQ((drive_entry(id).flags() & PDF_LOCATING) != 0, start);
    }
    EXPECT_FALSE(drive(s, 0)->has_flag(PDF_LOCATING));
    // Each locating edit saves exactly once.
    EXPECT_EQ(saves(), saves_before + 1);
  }
  // The initialising group keeps the GPU kernels running until a stop.
  s.Stop();
}

TEST_F(ServiceDgRequests, RescueModeAndTheForcedOnlineMarkerActOnAFailedGroup) {
  VornaService& s = with_free_drives(2);
  ASSERT_EQ(create(s, {0, 1}, DGM_RAID1).dg_id(), 0);
  VornaDriveGroup& group = *s.dg_map().at(0);
  // Set directly on the live group to make it count as failed; without this flag, rescue mode and
  // the marker are refused with "not in failed state".
  group.set_flags(group.flags() | DGF_INCONSISTENT);
  // Reads the flags as saved, to check that each edit reached the configuration.
  const auto saved_flags = [&] { return config().message().dg_map().at(0).flags(); };

  std::uint64_t kicks_before = kicks(s);
  ASSERT_TRUE(edit(s, 0, "rescue_mode", "on").ok());
  // Rescue mode is added without clearing the inconsistency.
  EXPECT_TRUE(group.has_flag(DGF_RESCUE) && group.has_flag(DGF_INCONSISTENT));
  EXPECT_TRUE(saved_flags() & DGF_RESCUE);
  EXPECT_EQ(kicks(s), kicks_before + 1);

  // A second "on" is refused rather than repeated.
  const grpc::Status again = edit(s, 0, "rescue_mode", "on");
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(), "DG0 is already in rescue mode");

  // A group in rescue mode still takes the marker; rescue mode stays.
  kicks_before = kicks(s);
  // The forced-online marker clears the inconsistency, saves it, and kicks once.
  ASSERT_TRUE(edit(s, 0, "marker", "forced_online").ok());
  EXPECT_FALSE(group.has_flag(DGF_INCONSISTENT));
  EXPECT_TRUE(group.has_flag(DGF_RESCUE));
  EXPECT_FALSE(saved_flags() & DGF_INCONSISTENT);
  EXPECT_EQ(kicks(s), kicks_before + 1);
  // Rescue mode keeps the GPU kernels running until a stop.
  s.Stop();
}

TEST_F(ServiceDgRequests, QueriesShowTheLiveGroups) {
  VornaService& s = with_free_drives(4);
  DriveGroupListReply list;
  DriveGroupListIDReply ids;
  DriveGroupListRequest all;
  all.set_all(true);
  // The list-id request takes no request message, so null is passed.
  ASSERT_TRUE(s.DriveGroupListID(nullptr, nullptr, &ids).ok());
  ASSERT_TRUE(s.ListDG(nullptr, &all, &list).ok());
  DriveGroupListReply none_named;
  // A default request has all unset and names no ids, so it lists nothing rather than everything.
  ASSERT_TRUE(s.ListDG(nullptr, &DriveGroupListRequest::default_instance(), &none_named).ok());
  EXPECT_EQ(ids.dg_ids_size() + list.drive_groups_size() + none_named.drive_groups_size(), 0);

  const DriveGroupCreateReply raid5 = create(s, {2, 0, 1}, DGM_RAID5);
  ASSERT_EQ(create(s, {3}, DGM_RAID0).dg_id(), 1);
  // Set directly on the live group. The describe below shows "(null)" for this speed, because the
  // request path has no text for it.
  s.dg_map().at(1)->SetRebuildSpeed(RBS_EXTREME);

  DriveGroupDescribeRequest describe;
  DriveGroupDescribeReply described;
  // The default describe request names group 0.
  ASSERT_TRUE(s.DriveGroupDescribe(nullptr, &describe, &described).ok());
  const DriveGroupInfo info = described.drive_group();
  const VornaDriveGroup& group = *s.dg_map().at(0);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.block_num(), group.block_num());
  EXPECT_EQ(info.used_block_num(), 2u);
  EXPECT_EQ(info.free_block_num(), group.block_num() - 2);
  EXPECT_EQ(info.mode(), DGM_RAID5);
  EXPECT_EQ(info.state(), DGS_OPTIMAL);
  EXPECT_EQ(std::vector<std::int32_t>(info.pd_ids().begin(), info.pd_ids().end()),
            (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_EQ(info.vd_num(), 0);
  ASSERT_EQ(info.attrs_size(), 1);
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  EXPECT_EQ(info.sync_cur_pos(), group.sync_pos());
  EXPECT_EQ(info.sync_end_pos(), group.GetPDSyncSectors());
  EXPECT_NE(info.sync_end_pos(), 0u);
  // Minus one means no group is being rebuilt.
  EXPECT_EQ(info.rebuilding_dg_id(), -1);
  EXPECT_FALSE(info.cc_running());
  EXPECT_FALSE(info.cc_error());
  // The uuid matches the one the create request returned.
  EXPECT_EQ(info.uuid(), raid5.dg_uuid());
  EXPECT_FALSE(info.is_rescue_mode_enabled());
  EXPECT_FALSE(info.is_readonly_mode_enabled());
  describe.set_dg_id(1);
  ASSERT_TRUE(s.DriveGroupDescribe(nullptr, &describe, &described).ok());
  EXPECT_EQ(described.drive_group().attrs().at("rebuild_speed"), "(null)");

  // Each missing id, including a negative one, is echoed with its sign in the NOT_FOUND message.
  for (const std::int32_t missing : {7, -1}) {
    describe.set_dg_id(missing);
    DriveGroupDescribeReply empty;
    const grpc::Status status = s.DriveGroupDescribe(nullptr, &describe, &empty);
    const std::string message = "DG" + std::to_string(missing) + " not found";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), message);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "DriveGroupDescribe: " + message));
    // A failed describe leaves the reply without a group.
    EXPECT_FALSE(empty.has_drive_group());
  }

  // Listed ids come back sorted whatever the request order, and duplicates appear once. One
  // unknown id fails the whole request with an empty list, even though group 0 exists. With all
  // set, the named ids are ignored, the unknown 7 included.
  const struct {
    bool all;
    std::vector<std::int32_t> ids;
    bool ok;
    std::vector<std::int32_t> listed;
  } cases[] = {
      {false, {1, 0}, true, {0, 1}},
      {false, {1, 1}, true, {1}},
      {false, {0, 7}, false, {}},
      {true, {7}, true, {0, 1}},
  };
  for (const auto& c : cases) {
    DriveGroupListRequest request;
    request.set_all(c.all);
    for (const std::int32_t id : c.ids) request.add_dg_ids(id);
    DriveGroupListReply reply;
    const grpc::Status status = s.ListDG(nullptr, &request, &reply);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(status.error_message(), "DG7 not found");
      EXPECT_TRUE(log.contains(spdlog::level::warn, "ListDG: DG7 not found"));
    }
    std::vector<std::int32_t> listed;
    for (const DriveGroupAbstract& record : reply.drive_groups()) {
      listed.push_back(record.dg_id());
      // The brief record agrees with the detailed one.
      EXPECT_EQ(record.rebuilding_dg_id(), -1);
      if (record.dg_id() == 0) {
        EXPECT_EQ(record.block_num(), info.block_num());
        EXPECT_EQ(record.free_block_num(), info.free_block_num());
        EXPECT_EQ(record.pd_ids_size(), 3);
        EXPECT_EQ(record.uuid(), info.uuid());
        EXPECT_EQ(record.sync_end_pos(), info.sync_end_pos());
      }
    }
    EXPECT_EQ(listed, c.listed);
  }
  // The reply is reused, so it is cleared first; otherwise the old ids would stay in it.
  ids.Clear();
  ASSERT_TRUE(s.DriveGroupListID(nullptr, nullptr, &ids).ok());
  // Both live groups are listed in id order.
  EXPECT_EQ(std::vector<std::int32_t>(ids.dg_ids().begin(), ids.dg_ids().end()),
            (std::vector<std::int32_t>{0, 1}));
}

TEST_F(ServiceDgRequests, EveryRequestWaitsForTheActivation) {
  // Never activated, so every request below must be refused at its gate.
  VornaService& s = new_service();
  DriveGroupCreateRequest create_request;
  create_request.add_pd_ids(0);
  create_request.set_mode(DGM_RAID0);
  DriveGroupCreateReply created;
  DriveGroupDeleteRequest delete_request;
  delete_request.add_dg_ids(0);
  DriveGroupDeleteReply deleted;
  DriveGroupEditRequest edit_request;
  DriveGroupEditReply edited;
  DriveGroupDescribeReply described;
  DriveGroupListRequest list_request;
  list_request.set_all(true);
  DriveGroupListReply listed;
  DriveGroupListIDReply ids;
  // All six requests are made before any check, so each is refused independently of the others.
  const grpc::Status statuses[] = {
      s.CreateDG(nullptr, &create_request, &created),
      s.DeleteDG(nullptr, &delete_request, &deleted),
      s.DriveGroupEdit(nullptr, &edit_request, &edited),
      s.DriveGroupDescribe(nullptr, &DriveGroupDescribeRequest::default_instance(), &described),
      s.ListDG(nullptr, &list_request, &listed),
      s.DriveGroupListID(nullptr, nullptr, &ids),
  };
  for (const grpc::Status& status : statuses) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), kNotActivated);
  }
  // The gate returns before any work: the delete reply stays empty and the describe reply stays
  // unset.
  EXPECT_EQ(deleted.failed_dgs_size(), 0);
  EXPECT_FALSE(described.has_drive_group());
  // No drive group was looked up, so nothing about group 0 was logged.
  EXPECT_FALSE(log.mentions("DG0"));
}

}  // namespace
}  // namespace vorna
