// Physical-drive replacement on an activated service: every refusal leaves
// the service untouched, a replacement puts the new drive in the old one's
// place and name (the old one gone first, so it needs no driver instance of
// its own), and a replacement whose new drive cannot be created builds the
// old one again and leaves the group as it was.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "tests/support/log_capture.h"
#include "vornaserver/core/pd_device_resolution.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/platform/disk_inventory.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/sim/driver/sim_driver_state.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/sim/windows/sim_device_tree.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

constexpr const char* kReplacedDataWwid = "naa.6001E5A00000000000000000000000D2";
constexpr std::uint64_t kPdCreated = 10007;
constexpr std::uint64_t kPdDeleted = 10008;

std::string nvme(int controller, const std::string& size, const std::string& extra = "") {
  const std::string n = std::to_string(controller);
  return "  - id: nv" + n + "\n    pci_address: '0000:3" + n + ":00.0'\n" +
         "    slot_address: '0000:2" + n + ":00.0'\n    serial: 'SN" + n + "'\n" +
         "    subnqn: 'nqn.2023-06.dev.vornasim:nv" + n + "'\n" +
         "    namespaces: [{size: " + size + ", dlfeat: 1}]\n" + extra;
}

// DG0 is RAID1 over nv0 and nv1; nv2 is a drive in no group. Free devices:
// nv3 (large enough), nv4 (smaller than the metadata tail), nv5 (holds a
// mounted volume) and a SCSI disk.
class ServicePdReplace : public test::ServiceMachineTest {
 protected:
  std::string machine_yaml() const override {
    return ServiceMachineTest::machine_yaml() + nvme(3, "256MiB") + nvme(4, "48MiB") +
           nvme(5, "256MiB") + R"(
scsi_disks:
  - id: data
    vendor: 'SIMSTOR '
    product: 'Data Disk       '
    serial: 'DATA2'
    size: 256MiB
    identifiers:
      - {type: naa, hex: '6001e5a00000000000000000000000d2'}
volumes:
  - guid: '{11111111-2222-3333-4444-555555555555}'
    mount_points: ['E:\']
    extents: [{disk: nv5n1, offset: 1MiB, length: 32MiB}]
)";
  }
  void SetUp() override {
    ServiceMachineTest::SetUp();
    clear_system_disk_ids();
  }
  void TearDown() override {
    clear_system_disk_ids();
    ServiceMachineTest::TearDown();
  }

  VornaService& activated() {
    add_drive(0, 0);
    add_drive(1, 0);
    add_drive(2);
    add_group(0, DGM_RAID1, {0, 1}, 1);
    return activated_without_worker();
  }
  static grpc::Status replace(VornaService& s, std::int32_t old_pd_id, const std::string& dev) {
    PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(old_pd_id);
    request.set_new_dev(dev);
    request.set_blkfwd_discard_zero(true);  // accepted and ignored
    PhysicalDriveReplaceReply reply;
    return s.PDReplace(nullptr, &request, &reply);
  }
  static void mark(VornaService& s, std::int32_t pd_id, const std::string& marker) {
    PhysicalDriveEditRequest request;
    request.set_pd_id(pd_id);
    request.set_attr("marker");
    request.set_val(marker);
    PhysicalDriveEditReply reply;
    ASSERT_TRUE(s.PhysicalDriveEdit(nullptr, &request, &reply).ok());
  }
  // The pd_id keys of the events with `code`, in the order recorded.
  static std::vector<std::string> events(VornaService& s, std::uint64_t code) {
    std::vector<EventRecord> all;
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, UINT64_MAX, 0, all), 0);
    std::vector<std::string> ids;
    for (const auto& e : all) {
      if (e.event_type != code) continue;
      EXPECT_EQ(e.keys.size(), 1u);
      ids.push_back(e.keys.count("pd_id") ? e.keys.at("pd_id") : "?");
    }
    return ids;
  }
  static std::string device_path(const std::string& guid) {
    std::string path;
    PhysicalDriveType kind = PDT_UNKNOWN;
    EXPECT_EQ(find_device_path(guid, path, kind), 0) << guid;
    return path;
  }

  // Everything a replacement that does not happen must leave as it was: the
  // members (the same objects, with their states, flags and positions), the
  // drives held, the configuration but for its save counter, and what the
  // kernel driver holds for each controller and group.
  struct Snapshot {
    std::vector<PhysicalDrivePtr> member_objects;
    std::vector<std::string> members;
    std::vector<std::string> drives;
    vornapi::VornaConfig config;
    std::vector<std::string> kernel;
  };
  Snapshot snapshot(VornaService& s) {
    Snapshot shot;
    std::lock_guard lock(s.mutex());
    for (const auto& m : s.dg_map().at(0)->members()) {
      shot.member_objects.push_back(m);
      shot.members.push_back(m->guid() + " pd" + std::to_string(m->pd_id()) + " dg" +
                             std::to_string(m->dg_id()) + " " + pd_state_str(m->state()) +
                             " flags " + std::to_string(m->flags()) + " rebuild " +
                             std::to_string(m->rebuild_pos()));
    }
    for (const auto& [guid, drive] : s.pd_map()) shot.drives.push_back(guid);
    shot.config = config().message();
    shot.config.clear_config_epoch();
    shot.kernel = driver().with_state([](sim::DriverState& st) {
      std::vector<std::string> out;
      for (const auto& [nqn, c] : st.controllers) {
        out.push_back(nqn + " instance " + (c.instance ? std::to_string(*c.instance) : "none"));
      }
      for (const auto& [nqn, dg] : st.dg_id_of_nqn) {
        out.push_back(nqn + " dg " + std::to_string(dg));
      }
      for (const auto& [id, g] : st.drive_groups) out.push_back("group " + std::to_string(id));
      return out;
    });
    return shot;
  }
  // `rebuilt`: the old drive was deleted and built again from its entry (a
  // new object, which tells the kernel driver its group once more).
  void expect_unchanged(VornaService& s, const Snapshot& before, bool rebuilt = false) {
    const Snapshot after = snapshot(s);
    if (!rebuilt) EXPECT_EQ(after.member_objects, before.member_objects);
    EXPECT_EQ(after.members, before.members);
    EXPECT_EQ(after.drives, before.drives);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after.config, before.config))
        << after.config.DebugString() << "\n----\n"
        << before.config.DebugString();
    std::vector<std::string> kernel = after.kernel;
    if (rebuilt) {
      std::erase_if(kernel, [&](const std::string& line) {
        return line.ends_with(" dg 0") &&
               std::find(before.kernel.begin(), before.kernel.end(), line) == before.kernel.end();
      });
    }
    EXPECT_EQ(kernel, before.kernel);
  }

  // Replaces `pd_id` by nv3 while nv3 cannot be handed to the kernel driver.
  void expect_failed_creation_restores(VornaService& s, std::int32_t pd_id) {
    const Snapshot before = snapshot(s);
    const std::uint64_t epoch = config().message().config_epoch();
    const auto kicks = Access::gpu_kicks_made(s);

    machine().device_tree().faults().fail(sim::DeviceTreeCall::kInstallDevice, 13, sim::kAlways);
    const grpc::Status status = replace(s, pd_id, guid(3));
    machine().device_tree().faults().clear();

    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Failed to create PD with \"" + guid(3) + "\"");
    expect_unchanged(s, before, true);
    EXPECT_GT(config().message().config_epoch(), epoch);  // saved as it was
    EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
    EXPECT_FALSE(s.pd_map().contains(guid(3)));
    EXPECT_TRUE(Access::pending_pd_init(s).empty());
    EXPECT_TRUE(log_.contains(spdlog::level::err,
                              "PDReplace: Failed to create PD with new device " + guid(3)));
    EXPECT_TRUE(log_.contains(spdlog::level::err,
                              "PDReplace: Replace failed, trying to recover previous PD " +
                                  guid(pd_id)));
    // The deletion was recorded, the creation was not.
    EXPECT_EQ(events(s, kPdDeleted), (std::vector<std::string>{std::to_string(pd_id)}));
    EXPECT_TRUE(events(s, kPdCreated).empty());
    s.Stop();
  }

  test::LogCapture log_;
};

TEST_F(ServicePdReplace, RefusalsChangeNothing) {
  VornaService& s = activated();
  mark(s, 1, "offline");
  const std::uint64_t required = s.dg_map().at(0)->GetPDRequiredSectors();
  const std::string nv4 = guid(4);
  const std::string scsi_path = device_path(kReplacedDataWwid);
  const std::string no_such_path =
      "\\\\?\\scsi#disk&ven_none#1&1&0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

  struct Case {
    std::int32_t old_pd_id;
    std::string dev;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, "bogus", grpc::StatusCode::NOT_FOUND, "Not found device guid bogus"},
      {1, "", grpc::StatusCode::NOT_FOUND, "Not found device guid "},
      {1, std::string(4096, 'x'), grpc::StatusCode::NOT_FOUND,
       "Not found device guid " + std::string(4096, 'x')},
      {1, "nqn.\xff\xfe", grpc::StatusCode::NOT_FOUND, "Not found device guid nqn.\xff\xfe"},
      {1, no_such_path, grpc::StatusCode::NOT_FOUND, "Not found device path " + no_such_path},
      {1, guid(5), grpc::StatusCode::FAILED_PRECONDITION, "Device " + guid(5) + " is busy"},
      {7, guid(3), grpc::StatusCode::NOT_FOUND, "PD7 not found"},
      {-1, guid(3), grpc::StatusCode::NOT_FOUND, "PD-1 not found"},
      {1, kReplacedDataWwid, grpc::StatusCode::UNAVAILABLE,
       "New device " + scsi_path + " type SCSI not match PD1 type NVME_PCI"},
      {2, guid(3), grpc::StatusCode::FAILED_PRECONDITION,
       "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
       "\"create\" desired PD"},
      // Smaller than the 64 MiB set aside for metadata: nothing is left.
      {1, nv4, grpc::StatusCode::FAILED_PRECONDITION,
       nv4 + " is too small (0 < " + std::to_string(required) + ")"},
      {0, guid(3), grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 not in FAILED|OFFLINE|MISSING state"},
  };
  const std::uint64_t epoch = config().message().config_epoch();
  const Snapshot before = snapshot(s);
  for (const Case& c : cases) {
    const grpc::Status status = replace(s, c.old_pd_id, c.dev);
    EXPECT_EQ(status.error_code(), c.code) << c.dev;
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(config().message().config_epoch(), epoch);
  expect_unchanged(s, before);
  EXPECT_TRUE(events(s, kPdDeleted).empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PDReplace: Not found device guid bogus"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "PDReplace: Device " + guid(5) + " is busy"));
  EXPECT_FALSE(log_.mentions("PDReplace: PD0 not in"));

  // The offline member's controller shows under the inbox driver: it still
  // is a drive.
  ASSERT_EQ(unbind_nvme_by_nqn(guid(1)), 0);
  grpc::Status status = replace(s, 1, guid(1) + " \r\n");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(status.error_message(), "New device " + guid(1) + " has already created");

  // With both copies offline the group is no longer active.
  mark(s, 0, "offline");
  status = replace(s, 1, guid(3));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG0 not active; Replacing PD of it does not make sense.");
  s.Stop();
}

TEST_F(ServicePdReplace, TheNewDriveTakesTheOldOnesPlaceAndName) {
  VornaService& s = activated();
  mark(s, 1, "offline");
  const std::uint64_t old_uuid = config().message().pd_map_v3().at(1).uuid();
  const auto& group = s.dg_map().at(0);
  const auto kicks = Access::gpu_kicks_made(s);

  // Named by its device path; the request's discard option changes nothing.
  const std::string nv3_path = device_path(guid(3));
  const grpc::Status status = replace(s, 1, nv3_path);
  ASSERT_TRUE(status.ok()) << status.error_message();

  ASSERT_TRUE(s.pd_map().contains(guid(3)));
  EXPECT_FALSE(s.pd_map().contains(guid(1)));
  const PhysicalDrivePtr fresh = s.pd_map().at(guid(3));
  EXPECT_EQ(fresh->pd_id(), 1);
  EXPECT_EQ(fresh->uuid(), old_uuid);
  ASSERT_EQ(group->members().size(), 2u);
  EXPECT_EQ(group->members()[0]->guid(), guid(0));
  EXPECT_EQ(group->members()[1], fresh);
  EXPECT_EQ(fresh->dg_id(), 0);
  EXPECT_EQ(fresh->state(), PDS_REBUILD) << pd_state_str(fresh->state());
  EXPECT_EQ(fresh->rebuild_pos(), 0u);
  EXPECT_GT(Access::gpu_kicks_made(s), kicks);

  const auto& entry = config().message().pd_map_v3().at(1);
  EXPECT_EQ(entry.guid(), guid(3));
  EXPECT_EQ(entry.uuid(), old_uuid);
  EXPECT_EQ(entry.dg_id(), 0);
  EXPECT_EQ(config().message().dg_map().at(0).physical_drives_map().at(1), guid(3));
  EXPECT_EQ(events(s, kPdDeleted), (std::vector<std::string>{"1"}));
  EXPECT_EQ(events(s, kPdCreated), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(log_.contains(spdlog::level::info,
                            "PD1: Replace with " + nv3_path + " successfully"));

  // The old device is back with the inbox driver, the kernel driver holds the new one.
  SystemDiskList inventory;
  ASSERT_EQ(list_system_disks(inventory), 0);
  EXPECT_TRUE(inventory.disks.contains(guid(1)));
  EXPECT_FALSE(inventory.disks.contains(guid(3)));
  s.Stop();
}

TEST_F(ServicePdReplace, AMissingMemberIsReplacedByItsGuid) {
  VornaService& s = activated();
  ASSERT_TRUE(machine().storage().set_present("nv0", false));
  s.handle_driver_event(1, guid(0));
  ASSERT_EQ(s.pd_map().at(guid(0))->state(), PDS_MISSING);

  const grpc::Status status = replace(s, 0, guid(3) + " ");
  ASSERT_TRUE(status.ok()) << status.error_message();
  const auto& group = s.dg_map().at(0);
  ASSERT_EQ(group->members().size(), 2u);
  EXPECT_EQ(group->members()[0]->guid(), guid(3));
  EXPECT_EQ(group->members()[0]->pd_id(), 0);
  EXPECT_EQ(group->members()[1]->guid(), guid(1));
  EXPECT_FALSE(s.pd_map().contains(guid(0)));
  s.Stop();
}

TEST_F(ServicePdReplace, AFailedCreationPutsAnOfflineMemberBackExactly) {
  VornaService& s = activated();
  mark(s, 1, "offline");
  expect_failed_creation_restores(s, 1);
}

TEST_F(ServicePdReplace, AFailedCreationPutsAMissingMemberBackExactly) {
  VornaService& s = activated();
  ASSERT_TRUE(machine().storage().set_present("nv0", false));
  s.handle_driver_event(1, guid(0));
  expect_failed_creation_restores(s, 0);
}

// SCSI and block drives keep the last 64 MiB of their disk for metadata, as
// local NVMe drives do: a replacement disk must hold what a member needs
// after that. DG0 is RAID1 over nv0, a SCSI disk and a block drive (on a
// second SCSI disk); each member must give 160 MiB. Free disks: one of
// 208 MiB (144 MiB usable) and two of 224 MiB (exactly enough).
class ServicePdReplaceBySize : public ServicePdReplace {
 protected:
  static constexpr const char* kScsiMember = "naa.6001E5A000000000000000000000E001";
  static constexpr const char* kShortDisk = "naa.6001E5A000000000000000000000E003";
  static constexpr const char* kFittingDisk = "naa.6001E5A000000000000000000000E004";
  static constexpr const char* kFittingBlockDisk = "naa.6001E5A000000000000000000000E005";
  static constexpr std::uint64_t kMemberBlocks = (160ull << 20) / 4096;

  std::string machine_yaml() const override {
    std::string yaml = test::ServiceMachineTest::machine_yaml() + "scsi_disks:\n";
    const std::pair<const char*, const char*> disks[] = {
        {"e001", "256MiB"}, {"e002", "256MiB"}, {"e003", "208MiB"},
        {"e004", "224MiB"}, {"e005", "224MiB"}};
    for (const auto& [id, size] : disks) {
      yaml += std::string("  - id: d") + id + "\n    vendor: 'SIMSTOR '\n" +
              "    product: 'Disk " + id + "       '\n    serial: 'S" + id + "'\n" +
              "    size: " + size + "\n    identifiers:\n" +
              "      - {type: naa, hex: '6001e5a000000000000000000000" + id + "'}\n";
    }
    return yaml;
  }
  static std::string block_guid(const std::string& wwid) {
    return "vorna.blk:" + device_path(wwid);
  }

  VornaService& activated() {
    add_drive(0, 0);
    EXPECT_EQ(config().AddPhysicalDrive(kScsiMember, PDT_SCSI, PDF_USED, 1, 2000, 0, 0), 1);
    const std::string block_member = block_guid("naa.6001E5A000000000000000000000E002");
    EXPECT_EQ(config().AddPhysicalDrive(block_member, PDT_GENERIC_BLK, PDF_USED, 2, 2000, 0, 0), 2);
    for (const std::int32_t pd_id : {1, 2}) {
      (*config().message().mutable_pd_map_v3())[pd_id].set_dg_id(0);
    }
    auto& g = add_group(0, DGM_RAID1, {0, 1, 2}, 0);
    (*g.mutable_physical_drives_map())[1] = kScsiMember;
    (*g.mutable_physical_drives_map())[2] = block_member;
    g.set_block_num(kMemberBlocks);
    g.set_free_block_num(kMemberBlocks);
    return activated_without_worker();
  }
};

TEST_F(ServicePdReplaceBySize, ADiskIsMeasuredByWhatTheNewDriveCanUse) {
  VornaService& s = activated();
  mark(s, 1, "offline");
  mark(s, 2, "offline");
  const auto& group = s.dg_map().at(0);
  const std::uint64_t required = group->GetPDRequiredSectors();
  ASSERT_EQ(required, kMemberBlocks * 8);
  const std::string too_small =
      " is too small (" + std::to_string((144ull << 20) / 512) + " < " + std::to_string(required) + ")";

  // Whole, the short disk would do; less its metadata area, it does not.
  const Snapshot before = snapshot(s);
  const std::uint64_t epoch = config().message().config_epoch();
  for (const auto& [pd_id, dev] : {std::pair<std::int32_t, std::string>{1, kShortDisk},
                                   {2, block_guid(kShortDisk)}}) {
    SCOPED_TRACE(dev);
    const grpc::Status status = replace(s, pd_id, dev);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), dev + too_small);
    EXPECT_TRUE(log_.contains(spdlog::level::err, "PDReplace: " + dev + too_small));
  }
  EXPECT_EQ(config().message().config_epoch(), epoch);
  expect_unchanged(s, before);

  // Disks that hold exactly what a member needs are taken, and the drives
  // made of them can hold it.
  for (const auto& [pd_id, dev] : {std::pair<std::int32_t, std::string>{1, kFittingDisk},
                                   {2, block_guid(kFittingBlockDisk)}}) {
    SCOPED_TRACE(dev);
    const grpc::Status status = replace(s, pd_id, dev);
    ASSERT_TRUE(status.ok()) << status.error_message();
    const PhysicalDrivePtr fresh = group->members().at(static_cast<std::size_t>(pd_id));
    EXPECT_EQ(fresh->guid(), dev);
    EXPECT_EQ(fresh->pd_id(), pd_id);
    EXPECT_EQ(fresh->state(), PDS_REBUILD) << pd_state_str(fresh->state());
    EXPECT_GE(fresh->usable_sectors(), required);
  }
}

// With all 32 driver instances taken, a failed member is still replaced: its
// instance is given back before the new drive asks for one.
TEST_F(ServicePdReplace, AReplacementNeedsNoInstanceBeyondTheOldDrives) {
  VornaService& s = activated_without_worker();
  PhysicalDriveCreateParameter fakes;
  for (int i = 0; i < 32; ++i) {
    fakes.add_nvme_devs("vorna.fake:" + std::to_string(i));
    fakes.add_pd_ids(-1);
  }
  PhysicalDriveCreateReply made;
  ASSERT_TRUE(s.PDCreate(nullptr, &fakes, &made).ok());
  for (const auto& r : made.pds()) ASSERT_EQ(r.code(), 0) << r.reqname() << r.error_message();
  ASSERT_EQ(driver().with_state([](sim::DriverState& st) { return st.ids.in_use(); }), 32u);
  DriveGroupCreateRequest group;
  group.add_pd_ids(0);
  group.add_pd_ids(1);
  group.set_mode(DGM_RAID1);
  group.set_init_type(DGIT_FORCE_CLEAN);
  DriveGroupCreateReply grouped;
  ASSERT_TRUE(s.CreateDG(nullptr, &group, &grouped).ok());
  mark(s, 1, "bad");
  ASSERT_EQ(s.pd_map().at("vorna.fake:1")->state(), PDS_FAILED);

  const grpc::Status status = replace(s, 1, "vorna.fake:new");
  ASSERT_TRUE(status.ok()) << status.error_message();
  const PhysicalDrivePtr fresh = s.pd_map().at("vorna.fake:new");
  EXPECT_EQ(fresh->pd_id(), 1);
  EXPECT_EQ(fresh->state(), PDS_REBUILD);
  EXPECT_EQ(s.dg_map().at(0)->members()[1], fresh);
  EXPECT_FALSE(s.pd_map().contains("vorna.fake:1"));
  EXPECT_EQ(driver().with_state([](sim::DriverState& st) { return st.ids.in_use(); }), 32u);
  s.Stop();
}

}  // namespace
}  // namespace vorna
