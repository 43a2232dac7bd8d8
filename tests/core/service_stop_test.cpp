// Whether the service may stop, and what its stop leaves: the groups stopped
// in the driver and saved clean, the maps empty, the activation undone; and
// nothing stopped at all once the GPU has asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/core/service_machine.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using spdlog::level::info;
using spdlog::level::warn;
using namespace std::chrono_literals;

constexpr const char* kAsserted = "GPU Asserted: Force shutdown required.";

class ServiceStop : public test::ServiceMachineTest {
 protected:
  vornapi::VornaConfig stored_message() const {
    std::ifstream in(root() / "Program Files/Brindlemoor/conf/vorna.conf", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    vornapi::VornaConfig message;
    EXPECT_TRUE(message.ParseFromString(bytes.str()));
    return message;
  }
  std::size_t virtual_drives_in_driver() {
    return driver().with_state([](sim::DriverState& s) { return s.virtual_drives.size(); });
  }
  // The stripe-cache program: `busy` is what its open-count query prints.
  void script_mapping_program(const std::string& busy) {
    machine().processes().add_program(
        "dmsetup", [busy](const std::vector<std::string>& argv, sim::ProgramOutput& out) {
          const bool query = argv.size() > 1 && argv[1] == "info";
          return out.write(query ? busy : "") ? sim::DWord{0} : sim::DWord{1};
        });
  }
};

TEST_F(ServiceStop, BeforeActivationItMayStopAndTheStopDoesNothing) {
  write_two_groups();
  save_as_previous_run();
  VornaService& s = new_service();
  EXPECT_TRUE(s.PrepareShutdown());
  s.Stop();
  EXPECT_FALSE(s.activated());

  // After a failed activation as well: its drives stay where it left them.
  (*config().message().mutable_dg_map())[1].set_dg_id(5);
  ASSERT_EQ(s.Activate(false), -22);
  EXPECT_TRUE(s.PrepareShutdown());
  s.Stop();
  EXPECT_EQ(s.pd_map().size(), 3u);
}

TEST_F(ServiceStop, SavesTheGroupsCleanUnlessInconsistentAndUndoesTheActivation) {
  write_two_groups(0, DGF_INCONSISTENT | DGF_DIRTY);
  save_as_previous_run();
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  ASSERT_TRUE(stored_message().dg_map().at(0).flags() & DGF_DIRTY) << "a running group is dirty";
  {
    std::lock_guard lock(s.mutex());
    for (auto& [dg_id, group] : s.dg_map()) {
      for (auto& [vd_id, vd] : group->vds()) ASSERT_EQ(vd.Start(), 0);
    }
  }
  ASSERT_EQ(virtual_drives_in_driver(), 2u) << "DG0's; the inconsistent DG1 serves no I/O";
  EXPECT_TRUE(s.PrepareShutdown());

  s.Stop();
  const auto stored = stored_message();
  EXPECT_FALSE(stored.dg_map().at(0).flags() & DGF_DIRTY);
  EXPECT_TRUE(stored.dg_map().at(1).flags() & DGF_DIRTY);
  EXPECT_TRUE(stored.dg_map().at(1).flags() & DGF_INCONSISTENT);
  EXPECT_EQ(stored.dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), kLinkToDg1Vd0);
  EXPECT_TRUE(stored.has_cc_conf()) << "the check's task is kept";
  EXPECT_EQ(virtual_drives_in_driver(), 0u);
  EXPECT_TRUE(groups_in_driver().empty());
  EXPECT_TRUE(s.pd_map().empty());
  EXPECT_TRUE(s.dg_map().empty());
  EXPECT_TRUE(Access::cache_to_backend(s).empty());
  EXPECT_TRUE(Access::backend_to_cache(s).empty());
  expect_undone(s);
  EXPECT_EQ(s.ReadinessGate().error_message(), kNotActivated);

  s.Stop();  // a second stop finds nothing to do
  EXPECT_FALSE(s.activated());
}

TEST_F(ServiceStop, ABusyCachedDriveRefusesTheStop) {
  write_two_groups();
  save_as_previous_run();
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  script_mapping_program("1\n");
  {
    std::lock_guard lock(s.mutex());
    VornaVirtualDrive* cached = s.dg_map().at(0)->FindVD(1);
    ASSERT_EQ(cached->Start(), 0);
    ASSERT_EQ(s.dg_map().at(1)->FindVD(0)->Start(), 0);
    ASSERT_EQ(cached->SetupStripeCache(false), 0);
  }

  EXPECT_FALSE(s.PrepareShutdown());
  EXPECT_TRUE(log.contains(warn, "DG0/VD1 busy; Abort shutdown!"));
  EXPECT_FALSE(log.mentions("DG1/VD0 busy")) << "the first busy drive ends the search";

  script_mapping_program("0\n");
  EXPECT_TRUE(s.PrepareShutdown());
  s.Stop();
  // This platform cannot remove a mapping: the stop says so and goes on.
  EXPECT_TRUE(log.contains(warn, "Failed to remove cache of DG0/VD1"));
  expect_undone(s);
}

TEST_F(ServiceStop, AfterAGpuAssertionNothingIsStoppedAndTheServiceStillGoes) {
  struct Mark {
    const char* name;
    void (*set)(IPCPage*, bool on);
  };
  const Mark marks[] = {
      {"assert code",
       [](IPCPage* p, bool on) { shared_store(&p->assert_code, std::int32_t{on ? 7 : 0}); }},
      {"assert byte",
       [](IPCPage* p, bool on) { shared_store(&p->assert_reported, std::uint8_t{on}); }},
  };
  write_two_groups();
  save_as_previous_run();
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  IPCPage* page = Access::ipc_page(s);
  for (const Mark& mark : marks) {
    SCOPED_TRACE(mark.name);
    log.clear();
    mark.set(page, true);

    EXPECT_FALSE(s.PrepareShutdown());
    EXPECT_TRUE(log.contains(warn, kAsserted));
    log.clear();
    s.Stop();
    EXPECT_TRUE(log.contains(warn, kAsserted));
    EXPECT_TRUE(s.activated());
    EXPECT_EQ(s.dg_map().size(), 2u);
    EXPECT_EQ(groups_in_driver(), (std::set<std::uint32_t>{0, 1})) << "nothing was stopped";
    EXPECT_TRUE(Access::gpu_thread(s).joinable());
    EXPECT_TRUE(Access::worker_thread(s).joinable());
    mark.set(page, false);
  }
  marks[0].set(page, true);
  s.Stop();
  // Destroying the service now ends both threads instead of the process.
  restart_process();
  SUCCEED();
}

// The GPU may assert at any moment of a stop, also after the stop has looked
// for an assertion and before its shutdown kick: the kick still ends the GPU
// thread, so the stop returns, and what the assertion left is not stopped or
// saved clean (the groups stay dirty and resync at the next start).
TEST_F(ServiceStop, AnAssertionDuringTheStopStillEndsTheGpuThread) {
  write_two_groups();
  save_as_previous_run();
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  IPCPage* page = Access::ipc_page(s);
  // In the worker's place a thread that asserts the GPU the moment the stop
  // ends it, while the stop waits for it with the service lock released.
  Access::worker_running(s) = false;
  Access::worker_thread(s).join();
  Access::worker_running(s) = true;
  Access::worker_thread(s) = std::thread([&s, page] {
    while (Access::worker_running(s)) std::this_thread::sleep_for(1ms);
    shared_store(&page->assert_code, std::int32_t{7});
  });
  log.clear();

  std::promise<void> stopped;
  std::thread stopper([&] {
    s.Stop();
    stopped.set_value();
  });
  const bool ended = stopped.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waits for a GPU thread that never ends";
  if (!ended) {
    // As the destructor would: let the thread go, so the case fails instead of hanging.
    std::lock_guard gpu_lock(Access::gpu_mutex(s));
    Access::gpu_thread_enabled(s) = false;
    Access::gpu_signals(s).wake.notify_all();
  }
  stopper.join();
  EXPECT_FALSE(Access::gpu_thread(s).joinable());
  EXPECT_FALSE(Access::worker_thread(s).joinable());
  EXPECT_TRUE(log.contains(info, "gpu thread: exited"));
  EXPECT_TRUE(log.contains(warn, kAsserted));
  EXPECT_TRUE(s.activated());
  EXPECT_EQ(groups_in_driver(), (std::set<std::uint32_t>{0, 1})) << "nothing was stopped";
  EXPECT_TRUE(stored_message().dg_map().at(0).flags() & DGF_DIRTY) << "not saved clean";
  // Destroying the service releases what is left.
  restart_process();
}

// A group the GPU is busy with keeps the kernels running between kicks.
struct BusyGroup {
  const char* what;
  std::uint32_t member1_flags;
  std::uint32_t group_flags;
  std::int32_t state;
  friend void PrintTo(const BusyGroup& row, std::ostream* out) { *out << row.what; }
};

class ServiceDestroyedWithoutStop : public ServiceStop,
                                    public testing::WithParamInterface<BusyGroup> {};

TEST_P(ServiceDestroyedWithoutStop, EndsTheRunningKernelsAndBothThreads) {
  const BusyGroup& row = GetParam();
  add_drive(0, 0);
  add_drive(1, 0);
  (*config().message().mutable_pd_map_v3())[1].set_flags(row.member1_flags);
  add_group(0, DGM_RAID1, {0, 1}, 1, row.group_flags).set_sync_pos(0);
  save_as_previous_run();

  auto s = std::make_unique<VornaService>(h, VornaConfig::GetInstance(),
                                          std::make_shared<ResourceUpdateNotifier>(), 16);
  ASSERT_EQ(s->Activate(false), 0);
  ASSERT_EQ(s->dg_map().at(0)->state(), row.state);
  ASSERT_FALSE(Access::gpu_kernel_exited(*s)) << "the kernels must be running";
  IPCPage* page = Access::ipc_page(*s);
  log.clear();

  std::promise<void> destroyed;
  std::thread destroyer([&] {
    s.reset();
    destroyed.set_value();
  });
  const bool ended = destroyed.get_future().wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the destructor waits on running kernels";
  if (!ended) {
    // Let the hung watch go, so that the case fails instead of hanging.
    shared_store(&page->requested_version, shared_load(&page->requested_version) + 1);
  }
  destroyer.join();
  EXPECT_TRUE(log.contains(info, "gpu thread: gpu kernel exited"));
  EXPECT_TRUE(log.contains(info, "gpu thread: exited"));
}

INSTANTIATE_TEST_SUITE_P(
    BusyGroups, ServiceDestroyedWithoutStop,
    testing::Values(BusyGroup{"rebuilding", PDF_USED | PDF_DEGRADED, 0, DGS_RECOVERY},
                    BusyGroup{"resyncing", PDF_USED, DGF_RESYNC, DGS_RESYNC}),
    [](const testing::TestParamInfo<BusyGroup>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vorna
