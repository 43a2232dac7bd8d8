// The service object on a simulated machine: the kernel driver, a GPU, three
// NVMe controllers, the install folders, and a configuration the case writes
// drive by drive and group by group before it activates a service.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/core/service_test_access.h"
#include "tests/support/driver_machine_test.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/process_cleaner_scope.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna::test {

class ServiceMachineTest : public DriverMachineTest {
 protected:
  static constexpr std::uint64_t kGroupBlocks = 8000;
  static constexpr std::uint64_t kVdBlocks = 1000;

  std::string machine_yaml() const override {
    std::string yaml = R"(
windows:
  program_files: 'C:\Program Files'
  install_folders:
    - 'C:\Program Files\Brindlemoor\conf'
    - 'C:\Program Files\Brindlemoor\logs'
    - 'C:\Program Files\Brindlemoor\led_conf'
  windows_directory: 'C:\Windows'
registry:
  'HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\GraphicsDrivers':
    HwSchMode: {dword: )" + std::to_string(hw_sch_mode()) + R"(}
gpu:
  compute_capability: '7.5'
kernel_driver:
  dma:
    nodes: [0, 3]
    kern_node_pages: 8
    kern_node_data_pages: 6
    gpu_node_pages: 16
    gpu_node_data_pages: 13
nvme_controllers:
)";
    for (int i = 0; i < kControllers; ++i) {
      const std::string n = std::to_string(i);
      yaml += "  - id: nv" + n + "\n    pci_address: '0000:3" + n + ":00.0'\n" +
              "    slot_address: '0000:2" + n + ":00.0'\n    serial: 'SN" + n + "'\n" +
              "    subnqn: 'nqn.2023-06.dev.vornasim:nv" + n + "'\n" +
              "    namespaces: [{size: 256MiB, dlfeat: 1}]\n";
    }
    return yaml;
  }
  // The HwSchMode value the machine's registry starts with.
  virtual int hw_sch_mode() const { return 2; }

  void TearDown() override {
    services_.clear();
    cleaner_.run();  // the singletons go while the machine is still there
    DriverMachineTest::TearDown();
  }

  static std::string guid(int controller) {
    return "nqn.2023-06.dev.vornasim:nv" + std::to_string(controller);
  }
  VornaConfig& config() { return *VornaConfig::GetInstance(); }

  // A new service on the process-wide configuration; the fixture keeps it
  // until the case ends, so a case may hold several.
  VornaService& new_service() {
    services_.push_back(std::make_unique<VornaService>(h, VornaConfig::GetInstance(),
                                                       std::make_shared<ResourceUpdateNotifier>(),
                                                       16));
    return *services_.back();
  }
  // Drops the configuration as a restart of the process would; the next
  // service loads the file again.
  void restart_process() {
    services_.clear();
    cleaner_.run();
  }

  // Drive `pd_id` on controller `pd_id`, a member of group `dg_id` (-1: none).
  void add_drive(int pd_id, std::int32_t dg_id = -1) {
    const std::uint32_t flags = dg_id >= 0 ? vornapi::PDF_USED : 0;
    ASSERT_EQ(config().AddPhysicalDrive(guid(pd_id), vornapi::PDT_NVME_PCI, flags, pd_id, 2000, 0,
                                        0),
              pd_id);
    (*config().message().mutable_pd_map_v3())[pd_id].set_dg_id(dg_id);
  }
  // Group `dg_id` over the controllers `members` (in member order) with
  // `vds` virtual drives of kVdBlocks each, written as the store writes them.
  vornapi::DriveGroupConfig& add_group(std::int32_t dg_id, vornapi::DriveGroupMode mode,
                                       const std::vector<int>& members, int vds,
                                       std::uint32_t flags = 0) {
    auto& group = (*config().message().mutable_dg_map())[dg_id];
    group.set_dg_id(dg_id);
    group.set_mode(mode);
    group.set_block_num(kGroupBlocks);
    group.set_free_block_num(kGroupBlocks);
    group.set_flags(flags);
    group.set_sync_pos(kSyncComplete);
    group.set_rebuild_speed(vornapi::RBS_HIGH);
    group.set_init_type(vornapi::DGIT_BACKGROUND);
    group.set_uuid(0x4700 + static_cast<std::uint64_t>(dg_id));
    std::vector<std::string> guids;
    for (std::size_t i = 0; i < members.size(); ++i) {
      (*group.mutable_physical_drives_map())[static_cast<std::int32_t>(i)] = guid(members[i]);
      guids.push_back(guid(members[i]));
    }
    for (int vd_id = 0; vd_id < vds; ++vd_id) {
      auto& vd = (*group.mutable_virtual_drives_map())[vd_id];
      vd.set_dg_id(dg_id);
      vd.set_vd_id(vd_id);
      vd.set_block_offset(static_cast<std::uint64_t>(vd_id) * kVdBlocks);
      vd.set_block_num(kVdBlocks);
      vd.set_cache_dg_vd_id(-1);
      const std::string serial = build_vd_nqn_suffix(mode, guids, vd_id, kVdBlocks);
      vd.set_model(std::string(kVdModel));
      vd.set_serial(serial);
      vd.set_fw_rev(std::string(kVdFirmware));
      vd.set_nqn(std::string(kVdNqnPrefix) + std::string(kVdModel) + serial);
    }
    return group;
  }
  // What a previous run would have left: the configuration in the file and
  // in the metadata of every configured drive, so the drives come up online.
  void save_as_previous_run() {
    DriveServices services;
    services.handle = h;
    services.led_manager = VornaLedManager::GetInstance(h);
    PhysicalDriveMap drives;
    for (const auto& [pd_id, entry] : config().message().pd_map_v3()) {
      PhysicalDrivePtr drive = create_physical_drive(services, entry);
      ASSERT_TRUE(drive) << entry.guid();
      if (drive->state() != vornapi::PDS_MISSING) drives[entry.guid()] = std::move(drive);
    }
    ASSERT_EQ(config().Save(&drives), 0);
    restart_process();
  }

  static constexpr std::int32_t kLinkToDg1Vd0 = 1 << 16;
  // DG0: RAID1 over nv0 and nv1 with two virtual drives, the second cached by
  // DG1/VD0; DG1: RAID0 over nv2 with one.
  void write_two_groups(std::uint32_t dg0_flags = 0, std::uint32_t dg1_flags = 0) {
    add_drive(0, 0);
    add_drive(1, 0);
    add_drive(2, 1);
    auto& dg0 = add_group(0, vornapi::DGM_RAID1, {0, 1}, 2, dg0_flags);
    (*dg0.mutable_virtual_drives_map())[1].set_cache_dg_vd_id(kLinkToDg1Vd0);
    add_group(1, vornapi::DGM_RAID0, {2}, 1, dg1_flags);
  }

  // An activated service whose worker is stopped, so that the saves and the
  // kicks that follow come only from what the case does.
  VornaService& activated_without_worker() {
    save_as_previous_run();
    VornaService& s = new_service();
    EXPECT_EQ(s.Activate(false), 0);
    VornaServiceTestAccess::worker_running(s) = false;
    VornaServiceTestAccess::worker_thread(s).join();
    return s;
  }

  std::set<std::uint32_t> groups_in_driver() {
    return driver().with_state([](sim::DriverState& s) {
      std::set<std::uint32_t> ids;
      for (const auto& [id, g] : s.drive_groups) ids.insert(id);
      return ids;
    });
  }
  // What a stop or a failed activation leaves of the service.
  static void expect_undone(VornaService& s) {
    EXPECT_FALSE(s.activated());
    EXPECT_FALSE(VornaServiceTestAccess::event_db(s));
    EXPECT_FALSE(VornaServiceTestAccess::cc_manager(s));
    EXPECT_FALSE(VornaServiceTestAccess::gpu(s));
    EXPECT_FALSE(VornaServiceTestAccess::dma_space(s));
    EXPECT_FALSE(VornaServiceTestAccess::gpu_thread(s).joinable());
    EXPECT_FALSE(VornaServiceTestAccess::worker_thread(s).joinable());
  }

  void write_server_options(const std::string& text) {
    std::ofstream(root() / "Program Files/Brindlemoor/conf/vornaserver.conf", std::ios::binary)
        << text;
  }

  using Access = VornaServiceTestAccess;

 private:
  static constexpr int kControllers = 3;
  ProcessCleanerScope cleaner_;
  std::vector<std::unique_ptr<VornaService>> services_;
};

}  // namespace vorna::test
