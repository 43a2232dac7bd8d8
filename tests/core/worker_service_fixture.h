// A service on the simulated machine without activation, for the worker's
// steps: memory drives and drive groups put straight into its maps, an IPC
// page the test writes as the GPU would, and a recorder in place of the
// restart kick.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/core/service_test_access.h"
#include "tests/notify/recording_listener.h"
#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna::test {

// A memory drive whose internal-I/O failure mark, removal answer and health
// poll a case controls.
class WorkerDrive : public MemoryDrive {
 public:
  using MemoryDrive::MemoryDrive;

  void mark_internal_io_failed() { internal_io_failed_ = true; }
  int hot_removed() override {
    return removal_answer < 0 ? (++hot_removals, removal_answer) : MemoryDrive::hot_removed();
  }
  bool check_smart() override {
    ++smart_checks;
    if (smart_throws) throw std::runtime_error("smart page unreadable");
    return smart_changed;
  }

  int removal_answer = 0;
  int smart_checks = 0;
  bool smart_throws = false;
  bool smart_changed = false;
};

// Member drives of kSectors fill a RAID5 group of three drives and
// kRaid5Blocks, or a RAID6 group of five and kRaid6Blocks, exactly. Small,
// because every save mirrors the configuration behind the drives' sectors
// into their memory.
inline constexpr std::uint64_t kSectors = 2048;
inline constexpr std::uint64_t kRaid5Blocks = kSectors / 8 * 2;
inline constexpr std::uint64_t kRaid6Blocks = kSectors / 8 * 3;

class WorkerServiceTest : public ConfigTest {
 protected:
  using Access = VornaServiceTestAccess;

  void SetUp() override {
    ConfigTest::SetUp();
    config_ = VornaConfig::GetInstance();
    ASSERT_NE(config_, nullptr);
    notifier_->AddListener(&listener_);
    service_ = std::make_unique<VornaService>(nullptr, config_, notifier_, 8);
    // As after activation: no progress reported; the kernels stopped with
    // nothing to do, so the adaptive rule stays quiet unless a case says so.
    ipc_->cc_dg_id = -1;
    Access::ipc_page(*service_) = ipc_.get();
    Access::gpu_kernel_exited(*service_) = true;
    Access::worker_restart(*service_) = [this] { ++restarts_; };
  }
  void TearDown() override {
    notifier_->RemoveListener(&listener_);
    service_.reset();
    ConfigTest::TearDown();
  }

  static std::string guid_of(std::int32_t pd_id) {
    return (pd_id < 10 ? "guid-0" : "guid-") + std::to_string(pd_id);
  }
  // Drive `pd_id` (also its instance), known to the service and the
  // configuration.
  std::shared_ptr<WorkerDrive> add_drive(std::int32_t pd_id, std::uint64_t sectors = kSectors) {
    const std::string guid = guid_of(pd_id);
    DriveServices services;
    services.ipc_page = ipc_.get();
    auto d =
        std::make_shared<WorkerDrive>(services, drive_entry(pd_id, guid, vornapi::PDT_NVME_PCI));
    d->bring_up(pd_id, sectors);
    config_->AddPhysicalDrive(guid, vornapi::PDT_NVME_PCI, 0, pd_id, 30000, 0, 0);
    service_->pd_map()[guid] = d;
    return d;
  }
  std::vector<std::shared_ptr<WorkerDrive>> add_drives(std::int32_t first, int count) {
    std::vector<std::shared_ptr<WorkerDrive>> out;
    for (int i = 0; i < count; ++i) out.push_back(add_drive(first + i));
    return out;
  }
  // Binds the members (those listed in `rebuilding` as degraded) and builds
  // the group into the service and the configuration.
  std::shared_ptr<VornaDriveGroup> add_group(std::int32_t dg_id, std::int32_t mode,
                                             std::uint64_t blocks,
                                             const std::vector<std::shared_ptr<WorkerDrive>>& ds,
                                             std::uint32_t flags = 0,
                                             std::vector<std::size_t> rebuilding = {}) {
    std::vector<PhysicalDrivePtr> members;
    for (std::size_t i = 0; i < ds.size(); ++i) {
      const bool degraded = std::find(rebuilding.begin(), rebuilding.end(), i) != rebuilding.end();
      ds[i]->bind_dg(dg_id, degraded);
      config_->UpdatePhysicalDrive(ds[i]);
      members.push_back(ds[i]);
    }
    const std::uint64_t sync = (flags & vornapi::DGF_INIT) ? 0 : kSyncComplete;
    auto group = VornaDriveGroup::Create(dg_id, mode, blocks, members, ipc_.get(), nullptr, flags,
                                         0x5100 + dg_id, sync, vornapi::DGIT_BACKGROUND,
                                         vornapi::RBS_NORMAL);
    auto& entry = (*config_->message().mutable_dg_map())[dg_id];
    entry.set_dg_id(dg_id);
    entry.set_mode(static_cast<vornapi::DriveGroupMode>(mode));
    entry.set_block_num(blocks);
    config_->UpdateDriveGroup(group);
    service_->dg_map()[dg_id] = group;
    return group;
  }
  // A member the GPU stopped using: failed, then its group re-derived.
  static void fail(VornaPhysicalDrive& d, VornaDriveGroup& group) {
    d.set_marker(vornapi::PDM_BAD);
    group.Update();
  }

  void gpu_reports(const VornaPhysicalDrive& d, std::int32_t state) {
    shared_store(&ipc_->pd_state[d.instance()], state);
  }
  void cycle() { Access::run_worker_cycle(*service_, last_checked_); }
  std::uint64_t epoch() const { return config_->message().config_epoch(); }
  const vornapi::PhysicalDriveConfig& entry_of(std::int32_t pd_id) const {
    return config_->message().pd_map_v3().at(pd_id);
  }
  // The notices pushed since the last call, as the notifier thread would.
  std::vector<std::vector<int>> notices() {
    ResourceNotifier(*notifier_);
    auto out = listener_.notices();
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(seen_notices_));
    seen_notices_ += out.size();
    return out;
  }
  static std::vector<int> all_kinds() {
    return {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD, vornapi::VORNA_CC};
  }

  LogCapture log_;
  std::shared_ptr<VornaConfig> config_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_ = std::make_shared<ResourceUpdateNotifier>();
  RecordingListener listener_;
  std::unique_ptr<IPCPage> ipc_ = std::make_unique<IPCPage>();
  std::unique_ptr<VornaService> service_;
  std::atomic<int> restarts_{0};
  std::chrono::steady_clock::time_point last_checked_{};

 private:
  std::size_t seen_notices_ = 0;
};

}  // namespace vorna::test
