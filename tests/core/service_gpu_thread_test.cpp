// The service's GPU thread and its kick on the simulated machine and GPU:
// what a restart kick prepares and launches, what the groups' virtual drives
// do after it, the steps after a run, the end of the thread, and that no kick
// is lost or left hanging, not even after the GPU code has asserted.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/core/service_test_access.h"
#include "tests/support/driver_machine_test.h"
#include "tests/support/nvme_controllers.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/test_drives.h"
#include "tests/support/thread_start_refusal.h"
#include "vornaserver/base/install_paths.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/gpu_printf.h"
#include "vornaserver/gpu/gpu_tables.h"
#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/gpu/sim_gpu.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using namespace std::chrono_literals;
using gpu_rt::DevKernel;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using Access = VornaServiceTestAccess;
namespace fs = std::filesystem;

constexpr std::uint64_t kVdBlocks = 1000;
constexpr const char* kControllers[] = {"nvme0", "nvme1", "nvme2"};

bool eventually(const std::function<bool()>& condition, std::chrono::seconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A member drive on a simulated controller that records what the GPU thread
// asks of it beyond the driver requests, with a queue count a case can set.
class ThreadDrive : public test::DriverIoDrive {
 public:
  using DriverIoDrive::DriverIoDrive;
  int setup_doorbell_forward() override {
    ++doorbell_setups;
    return 0;
  }
  int clear_doorbell_forward() override {
    ++doorbell_clears;
    return 0;
  }
  void reset_qps(ChangedQueueSet& changed) override {
    ++qp_resets;
    VornaPhysicalDrive::reset_qps(changed);
  }
  int get_vwc(bool& enabled) override {
    if (vwc_throws) throw std::runtime_error("cache page unreadable");
    return DriverIoDrive::get_vwc(enabled);
  }
  void set_nr_queues(std::int32_t n) { nr_queues_ = n; }
  int internal_io(InternalIoRequest& request) override {
    if (request.direction == kInternalFlush) ++flushes;
    return DriverIoDrive::internal_io(request);
  }

  std::atomic<bool> vwc_throws{false};
  std::atomic<int> flushes{0};
  int doorbell_setups = 0;
  int doorbell_clears = 0;
  int qp_resets = 0;
};

class ServiceGpuThreadTest : public test::DriverMachineTest {
 protected:
  // The default machine with small DMA pool nodes, to keep the cases quick.
  std::string machine_yaml() const override {
    YAML::Node root = YAML::Load(sim::kDefaultMachineYaml);
    root["kernel_driver"]["dma"] = YAML::Load(
        "{nodes: [0, 3], kern_node_pages: 8, kern_node_data_pages: 6, gpu_node_pages: 16, "
        "gpu_node_data_pages: 13}");
    YAML::Emitter out;
    out << root;
    return out.c_str();
  }

  void SetUp() override {
    DriverMachineTest::SetUp();
    for (const char* id : kControllers) ASSERT_EQ(bind_nvme(test::nqn_of(machine(), id)), 0);
    gpu_rt::api().nvml_init();
    gpu_ = GPUDevice::Create(h, 0);
    ASSERT_TRUE(gpu_);
    space_ = DMASpace::Create(h, gpu_);
    ASSERT_TRUE(space_);
    ASSERT_EQ(init_gpu_device_tables(space_->pool_info(), space_->addr_offs(), 0), 0);
    fill_nvme_qps_unset();
    service_ = std::make_unique<VornaService>(h, VornaConfig::GetInstance(),
                                              std::make_shared<ResourceUpdateNotifier>(), 8);
    const DmaAddr ipc = space_->GetIpcPage();
    page_ = reinterpret_cast<IPCPage*>(ipc.user);
    ASSERT_NE(page_, nullptr);
    std::memset(page_, 0, sizeof(IPCPage));
    page_->cc_dg_id = -1;
    Access::gpu(*service_) = gpu_;
    Access::dma_space(*service_) = space_;
    Access::ipc_page(*service_) = page_;
    auto& addr = Access::ipc_page_addr(*service_);
    addr[0] = ipc.user;
    addr[1] = ipc.kernel;
    addr[2] = ipc.device;
    services_ = {h, space_, gpu_, nullptr, page_};
    log.clear();
  }
  void TearDown() override {
    if (service_) {
      kick(true);  // as Stop ends the thread; does nothing after an assertion
      end_thread();
      for (auto& [id, dg] : Access::dg_map(*service_)) {
        for (auto& [vd_id, vd] : dg->vds()) vd.Stop();
        dg->Stop();
      }
      service_.reset();
    }
    services_ = {};
    free_printf_ring();
    release_gpu_tables();
    fill_nvme_qps_unset();
    space_.reset();
    gpu_.reset();
    cleaner_.run();
    DriverMachineTest::TearDown();
  }

  void start_thread() {
    {
      std::lock_guard lock(Access::gpu_mutex(*service_));
      Access::gpu_thread_enabled(*service_) = true;
    }
    Access::gpu_thread(*service_) = std::thread([this] { Access::run_gpu_thread(*service_); });
  }
  // How the service's destructor ends a GPU thread that no shutdown kick can
  // reach (after an assertion); harmless for one that has ended already.
  void end_thread() {
    auto& thread = Access::gpu_thread(*service_);
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(Access::gpu_mutex(*service_));
      Access::gpu_thread_enabled(*service_) = false;
      Access::gpu_signals(*service_).wake.notify_all();
    }
    thread.join();
  }
  // For a thread a shutdown kick failed to end: as the destructor does, so
  // that a failing case does not hang.
  void end_thread_from_outside() {
    std::lock_guard lock(Access::gpu_mutex(*service_));
    Access::gpu_thread_enabled(*service_) = false;
    Access::gpu_signals(*service_).wake.notify_all();
  }
  // A kick as its callers make it, under the service lock; false when it has
  // not returned within the time given.
  bool kick(bool shutdown, std::chrono::seconds within = 20s) {
    auto done = std::async(std::launch::async, [this, shutdown] {
      std::lock_guard lock(service_->mutex());
      service_->KickGpuThread(shutdown);
    });
    if (done.wait_for(within) != std::future_status::ready) {
      kick_left_hanging_ = std::move(done);  // joined by the destructor, after the teardown
      return false;
    }
    return true;
  }

  std::shared_ptr<ThreadDrive> drive(std::size_t controller, std::uint32_t flags = PDF_USED) {
    auto d = std::make_shared<ThreadDrive>(
        services_, test::drive_entry(static_cast<std::int32_t>(controller),
                                     test::nqn_of(machine(), kControllers[controller]),
                                     PDT_NVME_PCI, flags));
    EXPECT_EQ(d->init(), 0);
    service_->pd_map()[d->guid()] = d;
    return d;
  }
  // A group made, created in the driver and, with `in_service`, held by the
  // service, with `vds` virtual drives not started yet.
  std::shared_ptr<VornaDriveGroup> group(std::int32_t dg_id, std::int32_t mode,
                                         std::vector<PhysicalDrivePtr> members, int vds,
                                         bool in_service = true) {
    auto g = VornaDriveGroup::Create(dg_id, mode, 8000, std::move(members), page_, h,
                                     DGF_SKIP_HEAD_STRIPE, 0x70 + dg_id, kSyncComplete,
                                     DGIT_BACKGROUND, RBS_HIGH);
    EXPECT_EQ(g->Start(), 0);
    for (int i = 0; i < vds; ++i) {
      auto& entry = config_.AddVirtualDrive(g, g->used_block_num(), kVdBlocks);
      EXPECT_NE(g->CreateVD(entry), nullptr);
    }
    if (in_service) service_->dg_map()[dg_id] = g;
    return g;
  }
  template <typename F>
  auto kept(F&& f) {
    return driver().with_state([&](sim::DriverState& s) { return f(s); });
  }
  std::size_t launches() {
    std::size_t n = 0;
    for (const auto& l : machine().gpu().launches()) n += l.args.kernel() == DevKernel::gpu_nvme_main;
    return n;
  }
  bool records_equal() const {
    return std::memcmp(page_->active_dg, page_->staged_dg, sizeof(page_->active_dg)) == 0;
  }

  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> space_;
  IPCPage* page_ = nullptr;
  DriveServices services_;
  VornaConfig config_;
  std::unique_ptr<VornaService> service_;

 private:
  test::ProcessCleanerScope cleaner_;
  std::future<void> kick_left_hanging_;
};

TEST_F(ServiceGpuThreadTest, AKickWithoutAGpuThreadReturnsAtOnceAndLogsNothing) {
  page_->requested_version = page_->current_version = 4;
  pending_dg_destroys().push_back(2);
  for (const bool shutdown : {false, true}) {
    ASSERT_TRUE(kick(shutdown, 5s)) << shutdown;
  }
  EXPECT_EQ(page_->requested_version, 4u);
  EXPECT_EQ(pending_dg_destroys(), std::vector<int>{2});
  EXPECT_TRUE(log.lines().empty());
  pending_dg_destroys().clear();
}

TEST_F(ServiceGpuThreadTest, ARestartKickActivatesANewGroupAndLaunchesBeforeTheKickerReturns) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  // A group deleted under the service lock: destroyed in the driver at the kick.
  auto gone = group(1, DGM_RAID0, {drive(2)}, 0, false);
  ASSERT_EQ(gone->Delete(), 0);
  pending_dg_destroys().push_back(1);
  Access::adaptive_gpu_kernel(*service_) = false;  // no idle stop in this case
  ASSERT_NE(page_->staged_dg[0].bytes[kDgRecordMemberCount], 0);
  ASSERT_EQ(page_->active_dg[0].bytes[kDgRecordMemberCount], 0);

  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(launches(), 1u);  // launched before the kicker went on
  EXPECT_TRUE(records_equal());
  EXPECT_EQ(page_->current_version, page_->requested_version);
  EXPECT_EQ(page_->requested_version, 1u);
  EXPECT_EQ(kept([](sim::DriverState& s) { return s.drive_groups.at(0).resets; }), 1);
  const int first_dg_queue = dg_queue_pair_number(0, 1);
  EXPECT_EQ(nvme_qps_host()[static_cast<std::size_t>(first_dg_queue)].initialised,
            kQueuePairInitialised);
  EXPECT_FALSE(kept([](sim::DriverState& s) { return s.drive_groups.count(1) != 0; }));
  EXPECT_TRUE(pending_dg_destroys().empty());
  // The active group's virtual drive is started now that the GPU serves it.
  EXPECT_TRUE(service_->dg_map().at(0)->vds().at(0).started());
  EXPECT_TRUE(log.contains(debug, "kick gpu thread Start: restart"));
  EXPECT_TRUE(log.contains(debug, "gpu thread: version 0->1, prepare to launch gpu kernel"));
  EXPECT_TRUE(log.contains(info, "gpu thread: launch gpu kernel"));
  EXPECT_TRUE(log.contains(debug, "kick gpu thread End"));
  // The configuration followed the group and was saved.
  EXPECT_TRUE(fs::exists(os::to_host_path(get_conf_path())));

  // A second restart finds no new slot: no second reset.
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(kept([](sim::DriverState& s) { return s.drive_groups.at(0).resets; }), 1);
  EXPECT_TRUE(log.contains(info, "gpu thread: gpu kernel exited"));

  ASSERT_TRUE(kick(true));
  EXPECT_TRUE(eventually([&] { return log.contains(info, "gpu thread: exited"); }));
  EXPECT_TRUE(Access::gpu_thread(*service_).joinable());
  EXPECT_FALSE(Access::gpu_thread_enabled(*service_));
  EXPECT_TRUE(log.contains(debug, "kick gpu thread Start: shutdown"));
  EXPECT_TRUE(Access::gpu_kernel_exited(*service_));
  Access::gpu_thread(*service_).join();
  // Once ended, a kick does nothing.
  log.clear();
  ASSERT_TRUE(kick(false, 5s));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServiceGpuThreadTest, PendingDrivesAreResetBeforeTheRunAndReleasedDrivesAfterIt) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  auto pending = drive(2, 0);
  Access::pending_pd_init(*service_).push_back(pending);
  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_TRUE(Access::pending_pd_init(*service_).empty());
  EXPECT_EQ(pending->doorbell_setups, 1);
  EXPECT_EQ(pending->qp_resets, 1);
  EXPECT_EQ(pending->device_calls, 2);  // disabled, then reset
  EXPECT_EQ(pending->doorbell_clears, 0);

  // A drive leaving the GPU's work keeps its doorbell forwarding until the
  // running kernels have exited; the next kick ends them.
  Access::release_after_exit(*service_).push_back(pending);
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(pending->doorbell_clears, 1);
  EXPECT_TRUE(Access::release_after_exit(*service_).empty());
}

TEST_F(ServiceGpuThreadTest, WhenNoRunStartsTheKickerWaitsForTheStepsAfterIt) {
  // No active group: the launch returns at once, and the thread then flushes
  // and releases drives the kicker's next steps may touch.
  auto leaving = drive(0, 0);
  Access::release_after_exit(*service_).push_back(leaving);
  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_TRUE(log.contains(info, "No active DGs"));
  EXPECT_EQ(launches(), 0u);
  EXPECT_EQ(leaving->doorbell_clears, 1);
  EXPECT_TRUE(Access::release_after_exit(*service_).empty());
  EXPECT_TRUE(Access::gpu_kernel_exited(*service_));
  EXPECT_TRUE(eventually([&] { return log.mentions("gpu thread: ipc version 1=1, waiting..."); }));
}

TEST_F(ServiceGpuThreadTest, IdleGroupsWithNothingToDoLeaveTheKernelsStopped) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = true;
  Access::keep_gpu_kernel(*service_) = false;
  if (!service_->AllDgsIdle()) GTEST_SKIP() << "the worker's idle rule is not built in this tree";
  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_TRUE(log.contains(info, "gpu idle"));
  EXPECT_EQ(launches(), 0u);
}

TEST_F(ServiceGpuThreadTest, VirtualDrivesFollowTheirGroupsStateAfterARestart) {
  auto active = group(0, DGM_RAID1, {drive(0), drive(1)}, 2);
  auto lost_member = drive(2);
  auto failing = group(1, DGM_RAID0, {lost_member}, 1);
  ASSERT_EQ(active->vds().at(0).Start(), 0);  // VD1 of the active group is not started
  ASSERT_EQ(failing->vds().at(0).Start(), 0);
  lost_member->hot_removed();
  failing->UpdateState();
  ASSERT_EQ(failing->state(), DGS_OFFLINE);
  Access::adaptive_gpu_kernel(*service_) = false;

  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_TRUE(active->vds().at(0).started());
  EXPECT_TRUE(active->vds().at(1).started());
  EXPECT_TRUE(kept([](sim::DriverState& s) { return s.drive_groups.at(0).resumed.has_value(); }));
  EXPECT_FALSE(failing->vds().at(0).started());
  EXPECT_FALSE(kept([](sim::DriverState& s) {
    return s.virtual_drives.count(driver::virtual_drive_key(1, 0)) != 0;
  }));
  EXPECT_FALSE(kept([](sim::DriverState& s) { return s.drive_groups.at(1).resumed.has_value(); }));
}

TEST_F(ServiceGpuThreadTest, TheQueueLimitOnlyEverFalls) {
  auto few_queues = drive(0);
  auto many_queues = drive(1);
  few_queues->set_nr_queues(8);
  many_queues->set_nr_queues(16);
  auto g = group(0, DGM_RAID1, {few_queues, many_queues}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  start_thread();
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(service_->kernel_queue_limit(), 8);

  // The drive with few queues leaves the group: the limit stays.
  ASSERT_GE(g->RemoveMember(few_queues), 0);
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(service_->kernel_queue_limit(), 8);
  std::vector<std::int32_t> limits;
  for (const auto& l : machine().gpu().launches()) {
    if (l.args.kernel() == DevKernel::gpu_nvme_main) limits.push_back(l.args.i32(0));
  }
  EXPECT_EQ(limits, (std::vector<std::int32_t>{8, 8}));
}

TEST_F(ServiceGpuThreadTest, AfterAnAssertionKicksReturnAtOnceAndTheThreadCanStillEnd) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  start_thread();
  ASSERT_TRUE(kick(false));
  ASSERT_EQ(launches(), 1u);
  // The run marks the progress group as none once it stops watching: parked.
  shared_store(&page_->cc_dg_id, std::int16_t{0});
  machine().gpu().raise_assertion(17);
  ASSERT_TRUE(eventually([&] { return shared_load(&page_->cc_dg_id) == -1; }));

  log.clear();
  const std::uint64_t requested = page_->requested_version;
  ASSERT_TRUE(kick(false, 5s));
  EXPECT_TRUE(Access::gpu_thread_enabled(*service_)) << "a restart kick leaves the thread parked";
  // A shutdown kick ends the parked thread, whatever the assertion state: a
  // stop that saw no assertion before its kick must not wait for ever.
  ASSERT_TRUE(kick(true, 5s));
  EXPECT_FALSE(Access::gpu_thread_enabled(*service_));
  auto joined = std::async(std::launch::async, [this] { Access::gpu_thread(*service_).join(); });
  const bool ended = joined.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the shutdown kick left the parked thread running";
  if (!ended) end_thread_from_outside();
  joined.wait();
  EXPECT_TRUE(log.contains(info, "gpu thread: exited"));
  EXPECT_FALSE(log.mentions("gpu thread: gpu kernel exited"));
  std::size_t warnings = 0;
  for (const auto& line : log.lines()) {
    warnings += line.level == warn && line.text == "GPU Asserted: kick gpu thread ignored";
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_EQ(page_->requested_version, requested) << "the page stays as the GPU code left it";
  EXPECT_EQ(launches(), 1u);

  // One report per assertion, however often the worker looks.
  const fs::path logs = os::to_host_path(get_log_dir());
  fs::create_directories(logs);
  service_->CheckGpuAssertion();
  service_->CheckGpuAssertion();
  std::size_t reports = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    reports += e.path().filename().string().rfind("diagReport-", 0) == 0;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(page_->assert_reported, 1);
}

// The destructor's way out ends a thread parked after an assertion as well.
TEST_F(ServiceGpuThreadTest, AThreadParkedAfterAnAssertionEndsWithTheService) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  start_thread();
  ASSERT_TRUE(kick(false));
  shared_store(&page_->cc_dg_id, std::int16_t{0});
  machine().gpu().raise_assertion(17);
  ASSERT_TRUE(eventually([&] { return shared_load(&page_->cc_dg_id) == -1; }));
  auto ended = std::async(std::launch::async, [this] { end_thread(); });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(log.contains(info, "gpu thread: exited"));
  EXPECT_FALSE(log.mentions("gpu thread: gpu kernel exited"));
}

// Threads the GPU thread starts for per-drive work (the configuration's copy
// on each drive, a pending drive's reset, the cache flushes after a run) may
// not be had: the work is done on the GPU thread itself, and the process and
// the thread go on. The groups are idle, so no kernel is launched (the
// simulated GPU runs kernels on threads of its own).
TEST_F(ServiceGpuThreadTest, WorkWhoseThreadCannotStartIsDoneOnTheGpuThread) {
  auto d0 = drive(0);
  auto d1 = drive(1);
  group(0, DGM_RAID1, {d0, d1}, 1);
  Access::adaptive_gpu_kernel(*service_) = true;
  Access::keep_gpu_kernel(*service_) = false;
  auto pending = drive(2, 0);
  Access::pending_pd_init(*service_).push_back(pending);
  start_thread();
  {
    test::ThreadStartRefusal refusal(Access::gpu_thread(*service_).native_handle(), 1000);
    ASSERT_TRUE(kick(false));
    EXPECT_GE(refusal.refused(), 4);  // two copies at least, the reset, two flushes
  }
  EXPECT_TRUE(log.contains(info, "gpu idle"));
  EXPECT_TRUE(Access::pending_pd_init(*service_).empty());
  EXPECT_EQ(pending->doorbell_setups, 1);
  EXPECT_EQ(pending->qp_resets, 1);
  EXPECT_EQ(pending->device_calls, 2);  // disabled, then reset
  EXPECT_TRUE(log.contains(warn, "gpu thread: PD2 is set up on this thread: "
                                 "Resource temporarily unavailable"));
  EXPECT_EQ(d0->flushes, 1);
  EXPECT_EQ(d1->flushes, 1);
  EXPECT_TRUE(log.mentions("PD0: metadata is written on this thread"));
  EXPECT_FALSE(log.mentions("Failed to write config to"));
  EXPECT_FALSE(log.mentions("gpu thread: PrepareGpuRun failed"));

  // Threads are there again: the next kick uses them.
  ASSERT_TRUE(kick(false));
  ASSERT_TRUE(kick(true));
  EXPECT_TRUE(eventually([&] { return log.contains(info, "gpu thread: exited"); }));
}

// A step of the GPU thread that throws is logged, as the worker's steps are,
// and the thread goes on serving kicks.
TEST_F(ServiceGpuThreadTest, AStepThatThrowsIsLoggedAndTheThreadGoesOn) {
  auto d0 = drive(0);
  group(0, DGM_RAID1, {d0, drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  start_thread();
  ASSERT_TRUE(kick(false));
  d0->vwc_throws = true;  // the flush after the run asks for it
  ASSERT_TRUE(kick(false));
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "gpu thread: FinishGpuRun failed: cache page unreadable"));
  EXPECT_EQ(launches(), 2u);
  d0->vwc_throws = false;
  ASSERT_TRUE(kick(false));
  EXPECT_EQ(launches(), 3u);
  ASSERT_TRUE(kick(true));
  EXPECT_TRUE(eventually([&] { return log.contains(info, "gpu thread: exited"); }));
}

TEST_F(ServiceGpuThreadTest, KicksFromManyThreadsAreEachTakenUpAndNoneHangs) {
  group(0, DGM_RAID1, {drive(0), drive(1)}, 1);
  Access::adaptive_gpu_kernel(*service_) = false;
  start_thread();
  constexpr int kThreads = 4;
  constexpr int kKicksEach = 15;
  std::mutex service_lock;  // stands for the service lock of the real callers
  std::atomic<int> unserved{0};
  std::vector<std::future<void>> kickers;
  for (int t = 0; t < kThreads; ++t) {
    kickers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kKicksEach; ++i) {
        std::lock_guard lock(service_lock);
        service_->KickGpuThread(false);
        // Taken up means prepared: the GPU serves this very version now.
        if (page_->current_version != page_->requested_version) ++unserved;
      }
    }));
  }
  for (auto& k : kickers) ASSERT_EQ(k.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(unserved, 0);
  EXPECT_EQ(page_->requested_version, std::uint64_t{kThreads * kKicksEach});
  EXPECT_EQ(page_->current_version, page_->requested_version);
  EXPECT_EQ(Access::gpu_kicks_made(*service_), std::uint64_t{kThreads * kKicksEach});
  EXPECT_LE(launches(), std::size_t{kThreads * kKicksEach});
  ASSERT_TRUE(kick(true));
}

}  // namespace
}  // namespace vorna
