// The physical-drive queries, edit and device listings on the simulated
// machine: what each presents, every refusal with its status and text, and
// which edits save, announce and restart the GPU kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare
using spdlog::level::warn;

// Four NVMe controllers: DG0 is RAID1 over nv0 and nv1, DG1 RAID0 over nv2,
// nv3 is in no group.
class ServicePdRequests : public test::ServiceMachineTest {
 protected:
  std::string machine_yaml() const override {
    return test::ServiceMachineTest::machine_yaml() +
           "  - id: nv3\n    pci_address: '0000:33:00.0'\n    slot_address: '0000:23:00.0'\n"
           "    serial: 'SN3'\n    subnqn: 'nqn.2023-06.dev.vornasim:nv3'\n"
           "    namespaces: [{size: 256MiB, dlfeat: 1}]\n";
  }
  // Drives go into the configuration before activation, which reads it: nv0 and nv1 make the RAID1
  // group DG0, nv2 makes DG1 alone, and nv3 is added with no group, so it is the one free drive
  // every test can edit.
  VornaService& activated() {
    add_drive(0, 0);
    add_drive(1, 0);
    add_drive(2, 1);
    add_drive(3);
    add_group(0, DGM_RAID1, {0, 1}, 1);
    add_group(1, DGM_RAID0, {2}, 1);
    return activated_without_worker();
  }
  // The configuration epoch is read as a save counter: each test compares it before and after a
  // request to tell whether the configuration was written.
  std::uint64_t saves() { return config().message().config_epoch(); }

  // Only the status matters to the tests, so the reply is dropped; like every helper here, it
  // passes a null server context to the handler.
  static grpc::Status edit(VornaService& s, std::int32_t pd_id, const std::string& attr,
                           const std::string& val) {
    PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr(attr);
    request.set_val(val);
    PhysicalDriveEditReply reply;
    return s.PhysicalDriveEdit(nullptr, &request, &reply);
  }
  // A refused describe records a test failure but still returns the empty detail, so the caller
  // reads default values instead of stopping.
  static PhysicalDriveDetailInfo describe(VornaService& s, std::int32_t pd_id) {
    PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    PhysicalDriveDescribeReply reply;
    EXPECT_TRUE(s.PhysicalDriveDescribe(nullptr, &request, &reply).ok());
    return reply.physical_drive_detail();
  }
  // The status is handed back only when a pointer is given; callers that pass none do not look at
  // it and get whatever reply the handler left.
  static PhysicalDriveListReply list(VornaService& s, std::int32_t dg_id, bool all, bool free,
                                     grpc::Status* status = nullptr) {
    PhysicalDriveListRequest request;
    request.set_dg_id(dg_id);
    request.set_all(all);
    request.set_free(free);
    PhysicalDriveListReply reply;
    const grpc::Status result = s.PhysicalDriveList(nullptr, &request, &reply);
    if (status) *status = result;
    return reply;
  }
  // Keeps the reply's order, so the comparisons below check the order of the listing as well as
  // its members.
  static std::vector<std::int32_t> ids(const PhysicalDriveListReply& reply) {
    std::vector<std::int32_t> out;
    for (const auto& pd : reply.physical_drives()) out.push_back(pd.pd_id());
    return out;
  }
  static std::string hotspare(VornaService& s, std::int32_t pd_id) {
    return describe(s, pd_id).hotspare();
  }
  // Reads the flags from the saved configuration, not from the live drive objects; `at` throws
  // when the drive has no entry.
  std::uint32_t stored_flags(std::int32_t pd_id) {
    return config().message().pd_map_v3().at(pd_id).flags();
  }
};

// No drives or groups are configured and the service is never activated.
TEST_F(ServicePdRequests, BeforeActivationTheDriveRequestsAreRefusedButTheListingsAnswer) {
  VornaService& s = new_service();
  PhysicalDriveListIDReply ids_reply;
  PhysicalDriveDescribeRequest describe_request;
  PhysicalDriveDescribeReply describe_reply;
  // The listing helper hides its status behind an out-pointer, so the lambda runs it and returns
  // that status, letting all four refusals share one loop.
  const std::vector<grpc::Status> refused = {
      [&] {
        grpc::Status status;
        list(s, 0, true, false, &status);
        return status;
      }(),
      s.PhysicalDriveListID(nullptr, nullptr, &ids_reply),
      s.PhysicalDriveDescribe(nullptr, &describe_request, &describe_reply),
      edit(s, 0, "locating", "start"),
  };
  // Every drive request gives the same UNAVAILABLE status with the same text, whatever its
  // arguments.
  for (const grpc::Status& status : refused) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
  }
  // A refused describe leaves its reply untouched.
  EXPECT_FALSE(describe_reply.has_physical_drive_detail());

  // The device listings read the machine's inventory and answer without activation; with nothing
  // claimed, all four controllers are shown.
  NVMeDriveListReply nvme;
  NVMeDriveListPathReply paths;
  SCSIDriveListReply scsi;
  EXPECT_TRUE(s.ListNVMe(nullptr, nullptr, &nvme).ok());
  EXPECT_TRUE(s.ListNVMePath(nullptr, nullptr, &paths).ok());
  EXPECT_TRUE(s.SCSIDriveList(nullptr, nullptr, &scsi).ok());
  EXPECT_EQ(nvme.nvme_drives_size(), 4);
  EXPECT_EQ(paths.nvme_paths_size(), 4);
}

// The drive listing picks its drives by the group id and the two switches; the table below pins
// how they combine.
TEST_F(ServicePdRequests, ListSelectsByGroupFreeOrAll) {
  VornaService& s = activated();
  const struct {
    std::int32_t dg_id;
    bool all, free;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {7, true, false, {0, 1, 2, 3}},  // all: the group id plays no part
      {-1, true, true, {0, 1, 2, 3}},
      {1, false, true, {2, 3}},        // free also takes the named group's members
      {9, false, true, {3}},           // no such group: only the free ones, no refusal
      {0, false, false, {0, 1}},
      {1, false, false, {2}},
  };
  // The trace shows the group id and both switches, so a failing row can be identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dg " << c.dg_id << " all " << c.all << " free " << c.free);
    grpc::Status status;
    const PhysicalDriveListReply reply = list(s, c.dg_id, c.all, c.free, &status);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(ids(reply), c.ids);
  }
  // Without all or free, the group must exist. DG2, DG-1 and the int32 limit all get NOT_FOUND, an
  // empty reply, and a text that repeats the id exactly as asked.
  for (std::int32_t missing : {2, -1, 2147483647}) {
    grpc::Status status;
    const PhysicalDriveListReply reply = list(s, missing, false, false, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "DG" + std::to_string(missing) + " not found");
    EXPECT_EQ(reply.physical_drives_size(), 0);
  }
  // ListID returns every configured drive id in ascending order.
  PhysicalDriveListIDReply id_reply;
  EXPECT_TRUE(s.PhysicalDriveListID(nullptr, nullptr, &id_reply).ok());
  EXPECT_EQ(std::vector<std::int32_t>(id_reply.pd_ids().begin(), id_reply.pd_ids().end()),
            (std::vector<std::int32_t>{0, 1, 2, 3}));
}

TEST_F(ServicePdRequests, ADriveIsPresentedFromItsObjectItsGroupAndTheHotspareRegistry) {
  VornaService& s = activated();
  // The IPC page's cc_dg_id appears as rebuilding_dg_id on every listed drive, members and free
  // drives alike, as the checks of drives 0 and 3 show.
  Access::ipc_page(s)->cc_dg_id = 1;
  const PhysicalDriveListReply reply = list(s, 0, true, false);
  ASSERT_EQ(reply.physical_drives_size(), 4);
  const PhysicalDriveInfo& member = reply.physical_drives(0);
  EXPECT_EQ(member.guid(), guid(0));
  EXPECT_EQ(member.dg_id(), 0);
  EXPECT_EQ(member.state(), PDS_ONLINE);
  EXPECT_EQ(member.dg_state(), DGS_OPTIMAL);
  EXPECT_EQ(member.rebuild_end_pos(), kGroupBlocks * 8);  // RAID1: the group size per member
  EXPECT_EQ(member.rebuilding_dg_id(), 1);
  EXPECT_EQ(member.uuid(), config().message().pd_map_v3().at(0).uuid());
  EXPECT_EQ(member.serial(), "SN0");
  EXPECT_FALSE(member.devpath().empty());
  EXPECT_EQ(member.type(), PDT_UNKNOWN);  // never filled
  EXPECT_EQ(member.hotspare(), "");

  const PhysicalDriveInfo& free_drive = reply.physical_drives(3);
  EXPECT_EQ(free_drive.dg_id(), -1);
  EXPECT_EQ(free_drive.state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(free_drive.dg_state(), DGS_UNKNOWN);
  // A drive in no group reports the largest 64-bit value as its rebuild end, and its group state
  // is DGS_UNKNOWN.
  EXPECT_EQ(free_drive.rebuild_end_pos(), 18446744073709551615ull);
  EXPECT_EQ(free_drive.rebuilding_dg_id(), 1);

  // Hotspare roles appear in describe: "global" reads back as is, and the group list "1 0" comes
  // back sorted and joined with a comma and a blank.
  ASSERT_TRUE(edit(s, 3, "hotspare", "global").ok());
  EXPECT_EQ(hotspare(s, 3), "global");
  ASSERT_TRUE(edit(s, 3, "hotspare", "1 0").ok());
  EXPECT_EQ(hotspare(s, 3), "0, 1");
}

TEST_F(ServicePdRequests, OnRaid10TheQueriesGiveTheMemberSpanAndTheSnapshotTheRebuildSpan) {
  // RAID10 of four members over 3000 blocks, member 1 rebuilding. The queries
  // show each member's whole share, (3000 x 2) / 4 blocks: 12000 sectors; the
  // snapshot shows only a rebuilding member's end, the span a resync walks,
  // which is half of that unless the group was zeroed whole.
  for (int pd = 0; pd < 4; ++pd) add_drive(pd, 0);
  (*config().message().mutable_pd_map_v3())[1].set_flags(PDF_USED | PDF_DEGRADED);
  // add_group returns the group's configuration entry, so its block counts can be set before
  // activation reads them.
  auto& group = add_group(0, DGM_RAID10, {0, 1, 2, 3}, 1);
  group.set_block_num(3000);
  group.set_free_block_num(2000);
  VornaService& s = activated_without_worker();
  // Drive 1 was flagged PDF_DEGRADED above, so the RAID10 group comes up in recovery and drive 1
  // reports PDS_REBUILD.
  ASSERT_EQ(s.dg_map().at(0)->state(), DGS_RECOVERY);

  ManagedResourcesInfo snapshot;
  // The snapshot is taken once, before the queries, and each row looks its drive up in it.
  s.ManagedResources(&snapshot);
  const PhysicalDriveListReply reply = list(s, 0, false, false);
  ASSERT_EQ(reply.physical_drives_size(), 4);
  // Each row holds the drive id, the state, the rebuild end given by list and describe, and the
  // one the snapshot gives. Drive 0 is not rebuilding, so its snapshot end is the largest 64-bit
  // value.
  const struct {
    std::int32_t pd_id;
    PhysicalDriveState state;
    std::uint64_t query_end;
    std::uint64_t snapshot_end;
  } rows[] = {
      {0, PDS_ONLINE, 12000, 18446744073709551615ull},
      {1, PDS_REBUILD, 12000, 6000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("PD" + std::to_string(row.pd_id));
    // Rows are indexed by drive id, which relies on the listing being in id order; the assertion
    // below checks that.
    const PhysicalDriveInfo& listed = reply.physical_drives(row.pd_id);
    ASSERT_EQ(listed.pd_id(), row.pd_id);
    EXPECT_EQ(listed.state(), row.state);
    EXPECT_EQ(listed.rebuild_end_pos(), row.query_end);
    EXPECT_EQ(describe(s, row.pd_id).rebuild_end_pos(), row.query_end);
    // The snapshot's drive order is not assumed, so each drive is found by its id.
    const auto drive =
        std::find_if(snapshot.pds().begin(), snapshot.pds().end(),
                     [&](const PhysicalDrive& pd) { return pd.pd_id() == row.pd_id; });
    ASSERT_NE(drive, snapshot.pds().end());
    EXPECT_EQ(drive->rebuild_end_pos(), row.snapshot_end);
  }
}

TEST_F(ServicePdRequests, DescribeCopiesTheSmartLogByteForByte) {
  // byte i of the log page holds i; bytes 1 and 2 give 0x0201 = 513 K.
  machine().storage().nvme_controller("nv3")->edit_smart([](os::nvme::SmartLog& log) {
    // Writes through a byte pointer, so every byte of the log holds its own offset; the cast keeps
    // each value within a byte.
    auto* bytes = reinterpret_cast<std::uint8_t*>(&log);
    for (std::size_t i = 0; i < sizeof(log); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  });
  VornaService& s = activated();
  const PhysicalDriveDetailInfo info = describe(s, 3);
  EXPECT_EQ(info.pd_id(), 3);
  EXPECT_EQ(info.guid(), guid(3));
  const NVMeSMARTLog& smart = info.smart_log();
  EXPECT_EQ(smart.critical_warning(), 0u);
  // Reading bytes 1 and 2 as little-endian gives 0x0201 = 513, and describe reports that Kelvin
  // value minus 273.
  EXPECT_EQ(smart.temperature(), 513u - 273u);
  EXPECT_EQ(smart.available_spare(), 3u);
  EXPECT_EQ(smart.spare_thresh(), 4u);
  EXPECT_EQ(smart.percent_used(), 5u);
  EXPECT_EQ(smart.endurance_group_critical_warning_summary(), 6u);
  // The 16-byte counters are split into low and high 8-byte halves; data_units_read starts at
  // offset 0x20, so its low half reads 0x27 down to 0x20.
  EXPECT_EQ(smart.data_units_read_low(), 0x2726252423222120ull);
  EXPECT_EQ(smart.data_units_read_high(), 0x2F2E2D2C2B2A2928ull);
  EXPECT_EQ(smart.host_writes_low(), 0x5756555453525150ull);
  EXPECT_EQ(smart.power_on_hours_high(), 0x8F8E8D8C8B8A8988ull);
  EXPECT_EQ(smart.number_of_error_log_entries_low(), 0xB7B6B5B4B3B2B1B0ull);
  EXPECT_EQ(smart.number_of_error_log_entries_high(), 0xBFBEBDBCBBBAB9B8ull);
  // The 4-byte time and count fields are read little-endian the same way, so each value is its own
  // four offsets in reverse order.
  EXPECT_EQ(smart.warning_composite_temperature_time(), 0xC3C2C1C0u);
  EXPECT_EQ(smart.critical_composite_temperature_time(), 0xC7C6C5C4u);
  EXPECT_EQ(smart.thermal_temperature_1_transition_count(), 0xDBDAD9D8u);
  EXPECT_EQ(smart.thermal_temperature_2_transition_count(), 0xDFDEDDDCu);
  EXPECT_EQ(smart.thermal_temperature_1_total_time(), 0xE3E2E1E0u);
  EXPECT_EQ(smart.thermal_temperature_2_total_time(), 0xE7E6E5E4u);

  // Ids just past the last drive, far past it, negative or at the int32 limit each get NOT_FOUND
  // and leave the reply without a detail.
  for (std::int32_t missing : {4, 31, -1, 2147483647}) {
    PhysicalDriveDescribeRequest request;
    request.set_pd_id(missing);
    PhysicalDriveDescribeReply reply;
    const grpc::Status status = s.PhysicalDriveDescribe(nullptr, &request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "PD" + std::to_string(missing) + " not found");
    EXPECT_FALSE(reply.has_physical_drive_detail());
  }
}

// Each refused edit gives its own status and text, and none of them saves, restarts the GPU
// kernels or logs anything.
TEST_F(ServicePdRequests, RefusedEditsAnswerTheirStatusAndChangeNothing) {
  VornaService& s = activated();
  // The unknown-attribute text repeats the whole attribute, with no cut, however long it is.
  const std::string long_text(10000, 'x');
  // Bytes that are not UTF-8 come back in the error text byte for byte.
  const std::string not_utf8 = "\xff\xfe\x80";
  const struct {
    std::int32_t pd_id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {4, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD4 not found"},
      {-1, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD-1 not found"},
      {0, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
      {0, "", "", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: "},
      {0, long_text, "", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + long_text},
      {0, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {0, "marker", "", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {0, "marker", "online", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: online"},
      {0, "marker", "Good", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: online"},
      {0, "hotspare", "global", grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 not in valid state: online"},
      {0, "hotspare", "none", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: online"},
      {3, "locating", "blink", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: blink"},
      {3, "locating", not_utf8, grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: " + not_utf8},
  };
  // The save counter and the kick counter are read once; after every case they must still equal
  // these values.
  const std::uint64_t saved = saves();
  const std::uint64_t kicks = Access::gpu_kicks_made(s);
  for (const auto& c : cases) {
    // Trimmed to 60 characters because one expected text is 10000 characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    const grpc::Status status = edit(s, c.pd_id, c.attr, c.val);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
  }
  EXPECT_EQ(saves(), saved);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
  EXPECT_FALSE(log.mentions("not in valid state"));  // refusals are not logged
}

// Each marker edit on a RAID1 member saves and kicks the GPU kernels exactly once, and the steps
// run in order on the same drive.
TEST_F(ServicePdRequests, MarkersMoveAMemberOutAndBackWithAKickEachTime) {
  VornaService& s = activated();
  const struct {
    std::string marker;
    PhysicalDriveState state;
  } steps[] = {
      {"OFFLINE", PDS_OFFLINE},
      // Back from offline it holds stale data: the kick that took it out
      // left it degraded, so it comes back to be rebuilt.
      {"online", PDS_REBUILD},
      {"bad", PDS_FAILED},
      {"good", PDS_REBUILD},  // "bad" left it degraded: it must be rebuilt
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.marker);
    const std::uint64_t saved = saves();
    const std::uint64_t kicks = Access::gpu_kicks_made(s);
    // Marker values are matched without regard to case ("OFFLINE" works here), while attribute
    // names are matched exactly ("Marker" was refused).
    ASSERT_TRUE(edit(s, 0, "marker", step.marker).ok());
    EXPECT_EQ(describe(s, 0).state(), step.state);
    EXPECT_GT(saves(), saved);  // the restarted kernels may save again
    EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  }
  // After offline, online, bad and good, the stored flags of drive 0 hold neither PDF_DISABLED nor
  // PDF_ERROR.
  EXPECT_EQ(stored_flags(0) & (PDF_DISABLED | PDF_ERROR), 0u);

  // Taking the second member offline sets PDF_DISABLED; a second offline is refused, and the
  // refusal names the drive's current state.
  ASSERT_TRUE(edit(s, 1, "marker", "offline").ok());
  EXPECT_NE(stored_flags(1) & PDF_DISABLED, 0u);
  const grpc::Status again = edit(s, 1, "marker", "offline");
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(), "PD1 not in valid state: offline");
}

// The drive still lists DG1, but that group has been removed from the live map. Both marker edits
// must still succeed, logging an error instead of touching any group.
TEST_F(ServicePdRequests, AMemberWhoseGroupIsGoneComesBackWithoutTouchingAGroup) {
  VornaService& s = activated();
  // The group is kept and put back at the end, so the fixture afterwards finds the map as
  // activation built it.
  const std::shared_ptr<VornaDriveGroup> kept = Access::dg_map(s).at(1);
  Access::dg_map(s).erase(1);
  ASSERT_TRUE(edit(s, 2, "marker", "offline").ok());
  ASSERT_TRUE(edit(s, 2, "marker", "online").ok());
  EXPECT_TRUE(log.contains(spdlog::level::err, "PD2: DG1 not found; group left as it is"));
  // The drive does not stay offline after the online marker, even with no group to restore.
  EXPECT_NE(describe(s, 2).state(), PDS_OFFLINE);
  Access::dg_map(s)[1] = kept;
}

// Drive 3 is in no group, so marker edits change its unconfigured state and flags and save, but
// never kick the GPU kernels.
TEST_F(ServicePdRequests, AMarkerOnADriveInNoGroupSavesWithoutAKick) {
  VornaService& s = activated();
  const std::uint64_t saved = saves();
  const std::uint64_t kicks = Access::gpu_kicks_made(s);
  ASSERT_TRUE(edit(s, 3, "marker", "bad").ok());
  EXPECT_EQ(describe(s, 3).state(), PDS_UNCONFIGURED_BAD);
  EXPECT_NE(stored_flags(3) & PDF_ERROR, 0u);
  ASSERT_TRUE(edit(s, 3, "marker", "good").ok());
  EXPECT_EQ(describe(s, 3).state(), PDS_UNCONFIGURED_GOOD);
  // Two edits give exactly two saves.
  EXPECT_EQ(saves(), saved + 2);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
}

// Each accepted hotspare value saves exactly once, and describe shows the groups it registered in
// sorted order.
TEST_F(ServicePdRequests, HotspareValuesRegisterTheNamedGroups) {
  VornaService& s = activated();
  const struct {
    std::string val;
    std::string shown;
    std::string warning;  // empty: none expected
  } cases[] = {
      {"global", "global", ""},
      {"1, 0,,", "0, 1", ""},
      {"1 9", "1", "Invalid DG ID for hotspare: 9"},
      {"0x1", "1", ""},
      {"none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    // The log is cleared for each case, so a warning check sees only that case's edit.
    log.clear();
    const std::uint64_t saved = saves();
    // "1, 0,," shows that commas and blanks both separate ids and empty tokens are skipped. "1 9"
    // keeps DG1 and only warns about DG9. "0x1" is read as hex, which is 1.
    ASSERT_TRUE(edit(s, 3, "hotspare", c.val).ok());
    EXPECT_EQ(hotspare(s, 3), c.shown);
    EXPECT_EQ(saves(), saved + 1);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.contains(warn, c.warning));
    }
  }

  // The global role is stored in the configuration's hotspare registry under the key -1.
  ASSERT_TRUE(edit(s, 3, "hotspare", "global").ok());
  EXPECT_EQ(config().message().hotspares().at(-1).pd_guids_size(), 1);
  // A bad hotspare may only give its role up.
  ASSERT_TRUE(edit(s, 3, "marker", "bad").ok());
  const grpc::Status refused = edit(s, 3, "hotspare", "global");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "PD3 not in valid state: unconfigured bad");
  ASSERT_TRUE(edit(s, 3, "hotspare", "none").ok());
  EXPECT_EQ(hotspare(s, 3), "");
  EXPECT_EQ(stored_flags(3) & PDF_HOTSPARE, 0u);
}

// A value that names no existing group, or holds a token that is no number,
// is refused before anything changes: the drive keeps the role it had (here
// a dedicated hotspare of DG1), in the registry, its flag and the file.
TEST_F(ServicePdRequests, HotspareValuesNamingNoGroupAreRefusedAndChangeNothing) {
  VornaService& s = activated();
  // Drive 3 becomes the dedicated hotspare of DG1, the role that every refused case below must
  // leave in place.
  ASSERT_TRUE(edit(s, 3, "hotspare", "1").ok());
  const struct {
    // A value naming no existing group gets NOT_FOUND for the first id, plus a warning for each
    // bad id; "7, 8" names DG7 in the status and warns about 8.
    std::string val;
    grpc::StatusCode code;
    std::string message;
    std::string warning;  // empty: none expected
  } cases[] = {
      {"7", grpc::StatusCode::NOT_FOUND, "DG7 not found", "Invalid DG ID for hotspare: 7"},
      {"7, 8", grpc::StatusCode::NOT_FOUND, "DG7 not found", "Invalid DG ID for hotspare: 8"},
      {"-1", grpc::StatusCode::NOT_FOUND, "DG-1 not found", "Invalid DG ID for hotspare: -1"},
      {"99999999999999999999", grpc::StatusCode::NOT_FOUND, "DG9223372036854775807 not found",
       "Invalid DG ID for hotspare: 9223372036854775807"},
      {"o", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: o", ""},
      {"all", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: all", ""},
      {"0 all", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: 0 all", ""},
      {"1a", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: 1a", ""},
      {"", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: ", ""},
      {" ,", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value:  ,", ""},
  };
  const std::uint64_t saved = saves();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    log.clear();
    const grpc::Status status = edit(s, 3, "hotspare", c.val);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.contains(warn, c.warning));
    }
    // After each refusal the drive is still DG1's hotspare in describe and still has PDF_HOTSPARE
    // stored.
    EXPECT_EQ(hotspare(s, 3), "1");
    EXPECT_NE(stored_flags(3) & PDF_HOTSPARE, 0u);
  }
  // None of the refusals saved, and the stored registry still holds this drive under DG1 only.
  EXPECT_EQ(saves(), saved);
  ASSERT_TRUE(config().message().hotspares().contains(1));
  EXPECT_EQ(config().message().hotspares().at(1).pd_guids_size(), 1);
  EXPECT_FALSE(config().message().hotspares().contains(0));
  // "none" still ends the role.
  ASSERT_TRUE(edit(s, 3, "hotspare", "none").ok());
  EXPECT_EQ(hotspare(s, 3), "");
  EXPECT_EQ(stored_flags(3) & PDF_HOTSPARE, 0u);
  EXPECT_EQ(describe(s, 3).state(), PDS_UNCONFIGURED_GOOD);
}

// A configuration saved with a drive flagged as a hotspare that serves no
// group (what an id naming no group once left): the drive comes up as a free
// drive that a group can take.
TEST_F(ServicePdRequests, AHotspareFlagWithoutAGroupIsClearedAtStart) {
  // The same layout as the fixture's activated(), with a PDF_HOTSPARE flag on drive 3 but no entry
  // for it in the hotspare registry.
  add_drive(0, 0);
  add_drive(1, 0);
  add_drive(2, 1);
  add_drive(3);
  add_group(0, DGM_RAID1, {0, 1}, 1);
  add_group(1, DGM_RAID0, {2}, 1);
  (*config().message().mutable_pd_map_v3())[3].set_flags(PDF_HOTSPARE);
  VornaService& s = activated_without_worker();
  // With no registry entry, describe shows no hotspare role and the drive is a plain free drive.
  EXPECT_EQ(describe(s, 3).hotspare(), "");
  EXPECT_EQ(describe(s, 3).state(), PDS_UNCONFIGURED_GOOD);
  // "none" is still accepted on this drive, and afterwards PDF_HOTSPARE is not stored.
  ASSERT_TRUE(edit(s, 3, "hotspare", "none").ok());
  EXPECT_EQ(stored_flags(3) & PDF_HOTSPARE, 0u);
}

TEST_F(ServicePdRequests, LocatingSetsTheFlagAndIsSaved) {
  VornaService& s = activated();
  // Starting twice is not refused; both calls succeed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(edit(s, 3, "locating", "start").ok());
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD3: Start locating"));
  // The locating state is shown by describe and kept in the stored PDF_LOCATING flag, and stop
  // clears both.
  EXPECT_TRUE(describe(s, 3).is_locating());
  EXPECT_NE(stored_flags(3) & PDF_LOCATING, 0u);
  ASSERT_TRUE(edit(s, 3, "locating", "stop").ok());
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD3: Stop locating"));
  EXPECT_FALSE(describe(s, 3).is_locating());
  EXPECT_EQ(stored_flags(3) & PDF_LOCATING, 0u);
}

// The device listings on a machine with a SCSI system disk and a SCSI data
// disk beside the NVMe controllers.
class ServiceDeviceListings : public test::ServiceMachineTest {
 protected:
  // clear_system_disk_ids runs before and after every test here, so each test starts and ends with
  // none recorded.
  void SetUp() override {
    test::ServiceMachineTest::SetUp();
    clear_system_disk_ids();
  }
  void TearDown() override {
    clear_system_disk_ids();
    test::ServiceMachineTest::TearDown();
  }
  // The volume mounted at C: lies on the sys disk, which makes it the system disk. The data disk
  // carries no volume.
  std::string machine_yaml() const override {
    return test::ServiceMachineTest::machine_yaml() + R"(scsi_disks:
  - id: sys
    vendor: 'SIMSTOR '
    product: 'System Disk     '
    size: 256MiB
    identifiers: [{type: naa, hex: '6001e5a00000000000000000000000a1'}]
  - id: data
    vendor: 'SIMSTOR '
    product: 'Data Disk       '
    size: 128MiB
    identifiers: [{type: naa, hex: '6001e5a00000000000000000000000d2'}]
volumes:
  - guid: '{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}'
    mount_points: ['C:\']
    extents: [{disk: sys, offset: 1MiB, length: 255MiB}]
)";
  }
  // The data disk's identifier as the service reports it in the SCSI listing.
  static constexpr const char* kDataWwid = "naa.6001E5A00000000000000000000000D2";
};

TEST_F(ServiceDeviceListings, OfferedDisksSkipTheSystemDiskAndClaimedNvme) {
  // The data disk is put in the configuration as a SCSI drive, and nv0 is claimed with add_drive,
  // before activation.
  config().AddPhysicalDrive(kDataWwid, PDT_SCSI, 0, 3, 2000, 0, 0);
  add_drive(0);
  VornaService& s = activated_without_worker();

  NVMeDriveListReply nvme;
  ASSERT_TRUE(s.ListNVMe(nullptr, nullptr, &nvme).ok());
  // nv0 is claimed, so only nv1 and nv2 are offered, in controller order.
  ASSERT_EQ(nvme.nvme_drives_size(), 2);
  const NVMeDrive& first = nvme.nvme_drives(0);
  EXPECT_EQ(first.nqn(), guid(1));
  EXPECT_EQ(first.nsid(), 1);
  // The capacity of namespace 1, 256 MiB, given in bytes.
  EXPECT_EQ(first.capacity(), 256ull << 20);
  EXPECT_EQ(first.address(), "0000:31:00.0");
  EXPECT_FALSE(first.binded());
  EXPECT_FALSE(first.is_root());
  EXPECT_EQ(nvme.nvme_drives(1).nqn(), guid(2));

  NVMeDriveListPathReply paths;
  ASSERT_TRUE(s.ListNVMePath(nullptr, nullptr, &paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 2);
  // The path listing follows the same order as the drive listing, so its first entry is nv1's
  // namespace path.
  EXPECT_EQ(paths.nvme_paths(0), first.dev_path());

  SCSIDriveListReply scsi;
  ASSERT_TRUE(s.SCSIDriveList(nullptr, nullptr, &scsi).ok());
  ASSERT_EQ(scsi.scsi_drives_size(), 1);  // never the system disk
  EXPECT_EQ(scsi.scsi_drives(0).wwid(), kDataWwid);
  EXPECT_EQ(scsi.scsi_drives(0).capacity(), 128ull << 20);
  EXPECT_TRUE(scsi.scsi_drives(0).binded());  // claimed SCSI disks stay listed, marked
}

TEST_F(ServiceDeviceListings, InventoryFailuresAnswer13AndUnreadableDisksAreLeftOut) {
  VornaService& s = new_service();
  // Every disk-length query on the data disk fails with 1117. The listing still succeeds, leaves
  // that disk out and logs the failure with the disk's interface path.
  machine().storage().faults("data")->requests().fail(
      {os::storage::ioctl::kDiskGetLengthInfo, sim::kAnyProperty}, 1117, sim::kAlways);
  SCSIDriveListReply scsi;
  ASSERT_TRUE(s.SCSIDriveList(nullptr, nullptr, &scsi).ok());
  EXPECT_EQ(scsi.scsi_drives_size(), 0);
  EXPECT_TRUE(log.mentions("Failed to get info of SCSI disk " +
                           machine().storage().disk("data")->config().interface_path + ": "));

  // Once the device tree's class-device lookup fails, every listing answers INTERNAL. The status
  // carries -5, not the 13 that was injected.
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kGetClassDevs, 13, sim::kAlways);
  NVMeDriveListReply nvme;
  NVMeDriveListPathReply paths;
  // The three calls run in the order written, because a braced initializer evaluates its elements
  // left to right; the path listing logs under the "ListNVMe: " prefix.
  const struct {
    grpc::Status status;
    std::string text, logged;
  } cases[] = {
      {s.ListNVMe(nullptr, nullptr, &nvme), "Failed to get system NVMe device: -5", "ListNVMe: "},
      {s.ListNVMePath(nullptr, nullptr, &paths), "Failed to get system NVMe device: -5",
       "ListNVMe: "},
      {s.SCSIDriveList(nullptr, nullptr, &scsi), "Failed to get system SCSI device: -5",
       "SCSIDriveList: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(c.status.error_message(), c.text);
    EXPECT_TRUE(log.contains(warn, c.logged + c.text));
  }
  // The failed NVMe listings leave their replies empty.
  EXPECT_EQ(nvme.nvme_drives_size(), 0);
  EXPECT_EQ(paths.nvme_paths_size(), 0);
}

}  // namespace
}  // namespace vorna
