// The managed-resources snapshot on the simulated machine: a restored layout
// as a client sees it, objects linked by uuid, the background job and the
// check read from the IPC page, the consistency-check state, and what a
// service that is not activated answers.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/raid/cc_manager.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's enumerators read best bare

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kDg1Uuid = 0x4701;
constexpr std::uint64_t kDg3Uuid = 0x4703;
constexpr std::uint64_t kRebuildPos = 4096;
// RAID5 over three members: each gives half the group's blocks, in sectors.
constexpr std::uint64_t kRaid5MemberSectors = 8000 / 2 * 8;

// Five NVMe controllers. DG1: RAID5 over nv0, nv1 and nv2 (nv2 rebuilding)
// with two virtual drives; DG3: RAID0 over nv3 with one; nv4 is in no group
// and a hotspare for DG1 and DG3.
class ServiceManagedResources : public test::ServiceMachineTest {
 protected:
  std::string machine_yaml() const override {
    std::string yaml = test::ServiceMachineTest::machine_yaml();
    for (int i = 3; i < 5; ++i) {
      const std::string n = std::to_string(i);
      yaml += "  - id: nv" + n + "\n    pci_address: '0000:3" + n + ":00.0'\n" +
              "    slot_address: '0000:2" + n + ":00.0'\n    serial: 'SN" + n + "'\n" +
              "    subnqn: 'nqn.2023-06.dev.vornasim:nv" + n + "'\n" +
              "    namespaces: [{size: 256MiB, dlfeat: 1}]\n";
    }
    return yaml;
  }

  // A rebuilding or checking group keeps the GPU kernels running: only a stop
  // makes them return, so every activated service is stopped at the end.
  VornaService& activated_service() {
    VornaService& s = activated_without_worker();
    stop_at_end_.push_back(&s);
    return s;
  }
  void TearDown() override {
    for (VornaService* s : stop_at_end_) s->Stop();
    test::ServiceMachineTest::TearDown();
  }

  void write_layout() {
    for (int pd = 0; pd < 3; ++pd) add_drive(pd, 1);
    add_drive(3, 3);
    add_drive(4);
    auto& rebuilding = (*config().message().mutable_pd_map_v3())[2];
    rebuilding.set_flags(PDF_USED | PDF_DEGRADED);
    rebuilding.set_rebuild_pos(kRebuildPos);
    add_group(1, DGM_RAID5, {0, 1, 2}, 2);
    add_group(3, DGM_RAID0, {3}, 1).set_rebuild_speed(RBS_EXTREME);
    for (auto& [dg_id, group] : *config().message().mutable_dg_map()) {
      for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) {
        vd.set_uuid(0x5600 + 0x10 * static_cast<std::uint64_t>(dg_id) +
                    static_cast<std::uint64_t>(vd_id));
      }
    }
    for (int dg : {1, 3}) (*config().message().mutable_hotspares())[dg].add_pd_guids(guid(4));
  }

  // A check stopped by a restart while it ran on DG3, after DG1 and a group
  // that is gone since; DG3's last check found errors.
  void write_check() {
    CCConfig& cc = *config().message().mutable_cc_conf();
    cc.set_schedule_mode(CCS_WEEKLY);
    cc.set_base_epoch(1700000000);
    cc.set_policy(vornapi::CCP_AUTO_FIX);
    for (std::uint32_t dg : {2u, 3u}) cc.add_excluded_dgs(dg);
    (*cc.mutable_dg_cc_error())[3] = true;
    CCTask& task = *cc.mutable_cur_task();
    task.set_running(true);
    task.set_manual(true);
    task.set_ctlr_id(5);
    task.set_started_epoch(1700000100);
    task.set_end_epoch(0);
    task.set_policy(vornapi::CCP_STOP_ON_ERROR);
    task.set_cur_idx(2);
    for (std::uint32_t dg : {1u, 2u, 3u}) {
      CCSubTask& sub = *task.add_sub_tasks();
      sub.set_dg_id(dg);
      sub.set_cur_pos(100 * dg);
      sub.set_end_pos(1000 * dg);
      sub.set_started_epoch(1700000100 + dg);
      sub.set_end_epoch(dg == 3 ? 0 : 1700000200 + dg);
      sub.set_aborted(dg == 2);
      sub.set_nr_cc_errors(dg);
      sub.set_nr_ic_errors(7);
      sub.set_estimate_time(9);
    }
  }

  static ManagedResourcesInfo snapshot(VornaService& s) {
    ManagedResourcesInfo info;
    s.ManagedResources(&info);
    EXPECT_EQ(info.cxs_size(), 0);
    EXPECT_EQ(info.ets_size(), 0);
    EXPECT_EQ(info.rts_size(), 0);
    return info;
  }
  // The drives come in GUID order, which is pd_id order here.
  static const PhysicalDrive& pd(const ManagedResourcesInfo& info, int pd_id) {
    if (pd_id >= info.pds_size()) {
      ADD_FAILURE() << "no PD" << pd_id << " among " << info.pds_size() << " drives";
      return PhysicalDrive::default_instance();
    }
    EXPECT_EQ(info.pds(pd_id).pd_id(), pd_id);
    return info.pds(pd_id);
  }
  static std::vector<std::uint64_t> as_vector(
      const google::protobuf::RepeatedField<std::uint64_t>& f) {
    return {f.begin(), f.end()};
  }
  std::vector<VornaService*> stop_at_end_;

  // What the GPU code writes while it rebuilds a group.
  static void set_background_job(VornaService& s, std::int16_t dg_id) {
    std::lock_guard lock(s.mutex());
    shared_store(&Access::ipc_page(s)->cc_dg_id, dg_id);
  }
};

TEST_F(ServiceManagedResources, TheRestoredLayoutComesBackLinkedByUuid) {
  machine().storage().nvme_controller("nv4")->edit_smart([](os::nvme::SmartLog& log) {
    log.critical_warning = 0x02;
    log.percentage_used = 37;
  });
  write_layout();
  VornaService& s = activated_service();
  ASSERT_TRUE(s.activated());
  set_background_job(s, 1);
  const ManagedResourcesInfo info = snapshot(s);

  ASSERT_EQ(info.pds_size(), 5);
  std::vector<std::uint64_t> pd_uuids;
  for (int id = 0; id < 5; ++id) {
    const PhysicalDrive& drive = pd(info, id);
    const VornaPhysicalDrive& object = *s.pd_map().at(guid(id));
    SCOPED_TRACE("PD" + std::to_string(id));
    EXPECT_NE(drive.uuid(), 0u);
    EXPECT_EQ(drive.uuid(), object.uuid());
    EXPECT_EQ(drive.guid(), guid(id));
    EXPECT_EQ(drive.type(), PDT_NVME_PCI);
    EXPECT_EQ(drive.serial(), object.serial());
    EXPECT_EQ(drive.model(), object.model());
    EXPECT_EQ(drive.dev_path(), object.dev_path());
    EXPECT_FALSE(drive.dev_path().empty());
    EXPECT_EQ(drive.slot_id(), object.led_slot_id());
    EXPECT_EQ(drive.numa_node(), object.get_numa_node());
    EXPECT_EQ(drive.sector_num(), object.usable_sectors());
    // The background job is the same for every drive, grouped or not.
    EXPECT_EQ(drive.rebuilding_dg_id(), 1);
    EXPECT_EQ(drive.rebuilding_dg_uuid(), kDg1Uuid);
    pd_uuids.push_back(drive.uuid());
  }
  EXPECT_EQ(std::set<std::uint64_t>(pd_uuids.begin(), pd_uuids.end()).size(), 5u);

  // Members point at their group; only the rebuilding one has an end.
  struct MemberRow {
    int pd_id;
    std::int32_t dg_id;
    std::uint64_t dg_uuid;
    PhysicalDriveState state;
    std::uint64_t rebuild_end;
  };
  for (const MemberRow& row : std::vector<MemberRow>{
           {0, 1, kDg1Uuid, PDS_ONLINE, kAllOnes},
           {2, 1, kDg1Uuid, PDS_REBUILD, kRaid5MemberSectors},
           {3, 3, kDg3Uuid, PDS_ONLINE, kAllOnes},
           {4, -1, 0, PDS_UNCONFIGURED_GOOD, kAllOnes},
       }) {
    const PhysicalDrive& drive = pd(info, row.pd_id);
    SCOPED_TRACE("PD" + std::to_string(row.pd_id));
    EXPECT_EQ(drive.dg_id(), row.dg_id);
    EXPECT_EQ(drive.dg_uuid(), row.dg_uuid);
    EXPECT_EQ(drive.state(), row.state);
    EXPECT_EQ(drive.rebuild_end_pos(), row.rebuild_end);
  }
  EXPECT_EQ(pd(info, 2).rebuild_cur_pos(), kRebuildPos);
  EXPECT_EQ(pd(info, 0).dg_state(), pd(info, 2).dg_state());
  EXPECT_EQ(pd(info, 0).dg_state(), static_cast<DriveGroupState>(s.dg_map().at(1)->state()));
  EXPECT_EQ(pd(info, 3).dg_state(), DGS_OPTIMAL);
  EXPECT_EQ(pd(info, 4).dg_state(), DGS_UNKNOWN);

  // The hotspare, with its SMART bytes; never filled fields stay empty.
  const PhysicalDrive& spare = pd(info, 4);
  EXPECT_FALSE(spare.is_global_hotspare());
  EXPECT_EQ(as_vector(spare.hotspares()), (std::vector<std::uint64_t>{kDg1Uuid, kDg3Uuid}));
  EXPECT_EQ(spare.critical_warning(), 0x02);
  EXPECT_EQ(spare.wearout(), 37);
  EXPECT_FALSE(spare.has_smart_log());
  EXPECT_TRUE(spare.fw_version().empty());
  EXPECT_EQ(pd(info, 0).hotspares_size(), 0);

  ASSERT_EQ(info.dgs_size(), 2);
  const DriveGroup& dg1 = info.dgs(0);
  const DriveGroup& dg3 = info.dgs(1);
  EXPECT_EQ(dg1.dg_id(), 1);
  EXPECT_EQ(dg1.uuid(), kDg1Uuid);
  EXPECT_EQ(dg1.mode(), DGM_RAID5);
  EXPECT_EQ(dg1.state(), pd(info, 0).dg_state());
  EXPECT_EQ(dg1.block_num(), kGroupBlocks);
  EXPECT_EQ(dg1.used_block_num(), 2 * kVdBlocks);
  EXPECT_EQ(dg1.free_block_num(), kGroupBlocks - 2 * kVdBlocks);
  EXPECT_EQ(as_vector(dg1.pd_uuids()),
            (std::vector<std::uint64_t>{pd_uuids[0], pd_uuids[1], pd_uuids[2]}));
  EXPECT_EQ(dg1.vd_num(), 2);
  EXPECT_EQ(dg1.sync_end_pos(), kRaid5MemberSectors);
  EXPECT_EQ(dg1.sync_cur_pos(), s.dg_map().at(1)->sync_pos());
  EXPECT_TRUE(dg1.cur_vwc());
  EXPECT_TRUE(dg1.saved_vwc());
  EXPECT_EQ(dg1.rebuilding_dg_uuid(), 0u);
  EXPECT_EQ(dg3.dg_id(), 3);
  EXPECT_EQ(dg3.uuid(), kDg3Uuid);
  EXPECT_EQ(as_vector(dg3.pd_uuids()), (std::vector<std::uint64_t>{pd_uuids[3]}));
  EXPECT_EQ(dg3.vd_num(), 1);

  const std::map<std::string, std::string> fixed = {
      {"init_speed", "normal"},     {"cc_speed", "normal"},        {"resync_speed", "normal"},
      {"copyback_speed", "normal"}, {"transform_speed", "normal"}, {"auto_failover", "DISABLE"},
      {"spdk_bdev", "DISABLE"}};
  for (const auto& [group, speed] :
       std::vector<std::pair<const DriveGroup*, std::string>>{{&dg1, "high"}, {&dg3, "(null)"}}) {
    std::map<std::string, std::string> attrs(group->attrs().begin(), group->attrs().end());
    std::map<std::string, std::string> want = fixed;
    want["rebuild_speed"] = speed;
    EXPECT_EQ(attrs, want) << "DG" << group->dg_id();
  }

  // Virtual drives by group, then id, each naming its group by uuid.
  ASSERT_EQ(info.vds_size(), 3);
  const std::vector<std::pair<int, int>> keys = {{1, 0}, {1, 1}, {3, 0}};
  std::set<std::uint64_t> vd_uuids;
  for (int i = 0; i < 3; ++i) {
    const VirtualDrive& vd = info.vds(i);
    const auto [dg_id, vd_id] = keys[static_cast<std::size_t>(i)];
    VornaVirtualDrive* object = s.dg_map().at(dg_id)->FindVD(vd_id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(vd.dg_id(), dg_id);
    EXPECT_EQ(vd.vd_id(), vd_id);
    EXPECT_EQ(vd.dg_uuid(), dg_id == 1 ? kDg1Uuid : kDg3Uuid);
    EXPECT_EQ(vd.uuid(), object->uuid());
    EXPECT_EQ(vd.block_num(), kVdBlocks);
    EXPECT_EQ(vd.dev_path(), object->GetDisplayPath(true));
    EXPECT_EQ(vd.vd_state(), static_cast<DriveGroupState>(object->GetState()));
    EXPECT_TRUE(vd.serial().empty());
    vd_uuids.insert(vd.uuid());
  }
  EXPECT_EQ(vd_uuids.size(), 3u);
  EXPECT_EQ(vd_uuids.count(0), 0u);

  // Once the job is over the page says -1 again.
  set_background_job(s, -1);
  const ManagedResourcesInfo idle = snapshot(s);
  for (const PhysicalDrive& drive : idle.pds()) {
    EXPECT_EQ(drive.rebuilding_dg_id(), -1);
    EXPECT_EQ(drive.rebuilding_dg_uuid(), 0u);
  }
  // A job on a group the service does not hold names no uuid.
  set_background_job(s, 2);
  const ManagedResourcesInfo elsewhere = snapshot(s);
  EXPECT_EQ(pd(elsewhere, 0).rebuilding_dg_id(), 2);
  EXPECT_EQ(pd(elsewhere, 0).rebuilding_dg_uuid(), 0u);
}

TEST_F(ServiceManagedResources, HotspareRolesNameExistingGroupsAndGlobalNamesNone) {
  write_layout();
  VornaService& s = activated_service();
  struct Row {
    const char* what;
    std::set<std::int32_t> dgs;  // empty: no hotspare role
    bool global;
    std::vector<std::uint64_t> uuids;
  };
  for (const Row& row : std::vector<Row>{
           {"global", {-1}, true, {}},
           {"global and dedicated", {-1, 3}, true, {}},
           {"a group that is gone", {1, 2}, false, {kDg1Uuid}},
           {"no role", {}, false, {}},
       }) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard lock(s.mutex());
      s.hotspares().RemovePD(guid(4));
      if (!row.dgs.empty()) s.hotspares().AddPD(s.pd_map().at(guid(4)), row.dgs);
    }
    const ManagedResourcesInfo info = snapshot(s);
    const PhysicalDrive& spare = pd(info, 4);
    EXPECT_EQ(spare.is_global_hotspare(), row.global);
    EXPECT_EQ(as_vector(spare.hotspares()), row.uuids);
  }
}

TEST_F(ServiceManagedResources, TheCheckShowsItsSettingAndOneTaskWithoutVanishedGroups) {
  write_layout();
  write_check();
  VornaService& s = activated_service();
  const ManagedResourcesInfo info = snapshot(s);

  // The restart kick made DG3's record active with the check's policy.
  ASSERT_EQ(info.dgs_size(), 2);
  EXPECT_FALSE(info.dgs(0).cc_running());
  EXPECT_TRUE(info.dgs(1).cc_running());
  EXPECT_FALSE(info.dgs(0).cc_error());
  EXPECT_TRUE(info.dgs(1).cc_error());

  ASSERT_TRUE(info.has_cc_info());
  const ConsistencyCheckSetting& setting = info.cc_info().setting();
  EXPECT_EQ(setting.schedule_mode(), CCS_WEEKLY);
  EXPECT_EQ(setting.schedule_base_epoch(), 1700000000);
  EXPECT_EQ(setting.cc_policy(), vornapi::CCP_AUTO_FIX);
  EXPECT_EQ(setting.next_schedule_epoch(), Access::cc_manager(s)->GetNextStartEpoch());
  EXPECT_EQ(std::vector<std::uint32_t>(setting.excluded_dg_ids().begin(),
                                       setting.excluded_dg_ids().end()),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(as_vector(setting.excluded_dg_uuids()), (std::vector<std::uint64_t>{kDg3Uuid}));

  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  const ConsistencyCheckTaskInfo& task = info.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.started_epoch(), 1700000100);
  EXPECT_EQ(task.end_epoch(), 0);
  EXPECT_EQ(task.policy(), vornapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(task.cur_idx(), 2);
  EXPECT_FALSE(task.manual());
  EXPECT_EQ(task.ctlr_id(), 0);
  ASSERT_EQ(task.sub_tasks_size(), 2) << "DG2 is gone";
  for (int i = 0; i < 2; ++i) {
    const ConsistencyCheckSubTask& sub = task.sub_tasks(i);
    const std::uint32_t dg = i == 0 ? 1 : 3;
    SCOPED_TRACE("DG" + std::to_string(dg));
    EXPECT_EQ(sub.dg_id(), dg);
    EXPECT_EQ(sub.dg_uuid(), dg == 1 ? kDg1Uuid : kDg3Uuid);
    EXPECT_EQ(sub.cur_pos(), 100 * dg);
    EXPECT_EQ(sub.end_pos(), 1000 * dg);
    EXPECT_EQ(sub.started_epoch(), 1700000100 + dg);
    EXPECT_EQ(sub.end_epoch(), dg == 3 ? 0 : 1700000200 + dg);
    EXPECT_FALSE(sub.aborted());
    EXPECT_EQ(sub.nr_cc_errors(), dg);
    EXPECT_EQ(sub.nr_ic_errors(), 0u);
    EXPECT_EQ(sub.estimate_time(), 0u);
  }
}

TEST_F(ServiceManagedResources, AnEmptyServiceAnswersTheSettingAndOneDefaultTask) {
  VornaService& s = activated_service();
  const ManagedResourcesInfo info = snapshot(s);
  EXPECT_EQ(info.pds_size(), 0);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().setting().cc_policy(), vornapi::CCP_STOP_ON_ERROR)
      << "none becomes stop";
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  const ConsistencyCheckTaskInfo& task = info.cc_info().cur_tasks().at(0);
  EXPECT_EQ(task.SerializeAsString(), ConsistencyCheckTaskInfo().SerializeAsString());
}

// Before an activation, after one that failed and undid its steps, and after
// a stop, there is no IPC page or CC manager to read (the page pointer is
// left behind dangling): the maps as they stand, no job, no check.
enum class Inactive { kNeverActivated, kActivationUndone, kStopped };

class ServiceNotActivated : public ServiceManagedResources,
                            public ::testing::WithParamInterface<Inactive> {
 protected:
  VornaService& service() {
    switch (GetParam()) {
      case Inactive::kNeverActivated:
        return new_service();
      case Inactive::kActivationUndone: {
        add_drive(0);
        EXPECT_EQ(config().AddPhysicalDrive("vorna.nvmeof:x", PDT_UNKNOWN, 0, 1, 2000, 0, 0), 1);
        VornaService& s = new_service();
        EXPECT_EQ(s.Activate(false), -os::kEIO);
        return s;
      }
      case Inactive::kStopped:
        break;
    }
    write_layout();
    VornaService& s = activated_service();
    set_background_job(s, 1);
    s.Stop();
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(, ServiceNotActivated,
                         ::testing::Values(Inactive::kNeverActivated, Inactive::kActivationUndone,
                                           Inactive::kStopped));

TEST_P(ServiceNotActivated, TheMapsComeWithoutJobOrCheck) {
  VornaService& s = service();
  ASSERT_FALSE(s.activated());
  const ManagedResourcesInfo info = snapshot(s);
  EXPECT_FALSE(info.has_cc_info());
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  // The drive that came up before the activation failed stays in the map.
  ASSERT_EQ(info.pds_size(), GetParam() == Inactive::kActivationUndone ? 1 : 0);
  for (const PhysicalDrive& drive : info.pds()) {
    EXPECT_EQ(drive.guid(), guid(0));
    EXPECT_EQ(drive.rebuilding_dg_id(), -1);
    EXPECT_EQ(drive.rebuilding_dg_uuid(), 0u);
    EXPECT_EQ(drive.dg_uuid(), 0u);
    EXPECT_EQ(drive.rebuild_end_pos(), kAllOnes);
  }
}

}  // namespace
}  // namespace vorna
