// Activation of the service object on a simulated machine: what a
// configuration comes back as, what the server options change, and what a
// configuration that cannot be trusted leaves behind.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>

#include "tests/core/service_machine.h"
#include "tests/support/thread_start_refusal.h"
#include "vornaserver/platform/hw_sch_mode.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using spdlog::level::info;

// Adds to the simulated-machine fixture two checks that several tests share.
// expect_two_groups_restored calls expect_first_run_took_the_groups, so both expect an activated
// service whose first GPU run has already happened.
class ServiceActivation : public test::ServiceMachineTest {
 protected:
  // The restart kick at the end of the activation has been taken up: the
  // staged records are active with their member counts, and the drives
  // queued for their GPU-side reset have been dealt with.
  void expect_first_run_took_the_groups(VornaService& s, std::vector<int> member_counts) {
    // An ASSERT inside a void helper returns only from the helper. The calling test then carries
    // on, so its later checks can fail as well.
    IPCPage* page = Access::ipc_page(s);
    ASSERT_NE(page, nullptr);
    // Equal versions mean the kick was taken up. The lower bound of 1 rules out both versions
    // still sitting at zero, which would also be equal.
    EXPECT_EQ(page->current_version, page->requested_version);
    EXPECT_GE(page->current_version, 1u);
    for (std::size_t i = 0; i < member_counts.size(); ++i) {
      // Counts are given by group position. For {2, 1}, active_dg[0] must hold 2 members and
      // active_dg[1] must hold 1.
      EXPECT_EQ(page->active_dg[i].bytes[kDgRecordMemberCount], member_counts[i]) << "DG" << i;
    }
    EXPECT_TRUE(Access::pending_pd_init(s).empty());
  }

  // What the two-group configuration comes back as.
  void expect_two_groups_restored(VornaService& s) {
    ASSERT_TRUE(s.activated());
    // Three drives, guid(0) to guid(2), which fill the member counts {2, 1} of the two groups.
    ASSERT_EQ(s.pd_map().size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s.pd_map().at(guid(i))->state(), PDS_ONLINE) << i;
    }
    expect_first_run_took_the_groups(s, {2, 1});
    ASSERT_EQ(s.dg_map().size(), 2u);
    auto& dg0 = *s.dg_map().at(0);
    auto& dg1 = *s.dg_map().at(1);
    EXPECT_EQ(dg0.mode(), DGM_RAID1);
    EXPECT_EQ(dg0.members()[1]->guid(), guid(1));
    EXPECT_EQ(dg0.state(), DGS_OPTIMAL);
    EXPECT_EQ(dg0.vds().size(), 2u);
    EXPECT_EQ(dg1.vds().size(), 1u);
    EXPECT_EQ(groups_in_driver(), (std::set<std::uint32_t>{0, 1}));

    // VD1 of DG0 is the cached drive and VD0 of DG1 is its cache. The link must point both ways on
    // the drives and appear in both service maps.
    VornaVirtualDrive* cached = dg0.FindVD(1);
    VornaVirtualDrive* cache = dg1.FindVD(0);
    ASSERT_TRUE(cached && cache);
    EXPECT_EQ(cached->cache_vd(), cache);
    EXPECT_EQ(cache->backend_vd(), cached);
    EXPECT_EQ(dg0.FindVD(0)->cache_vd(), nullptr);
    // Each map must hold exactly this one entry, so a restore that added a stale or duplicate link
    // fails here.
    EXPECT_EQ(Access::cache_to_backend(s),
              (std::map<int, VornaVirtualDrive*>{{kLinkToDg1Vd0, cached}}));
    EXPECT_EQ(Access::backend_to_cache(s), (std::map<int, VornaVirtualDrive*>{{1, cache}}));
  }
};

TEST_F(ServiceActivation, RestoresTheConfigurationAndAgainAfterAStop) {
  write_two_groups();
  // Activate restores from what save_as_previous_run recorded, so the configuration is saved
  // before the service is made.
  save_as_previous_run();

  VornaService& first = new_service();
  ASSERT_EQ(first.Activate(false), 0);
  expect_two_groups_restored(first);
  EXPECT_TRUE(Access::gpu_thread(first).joinable());
  EXPECT_TRUE(Access::worker_thread(first).joinable());
  EXPECT_TRUE(Access::event_db(first) && Access::cc_manager(first) && Access::gpu(first) &&
              Access::dma_space(first));
  const IPCPage* page = Access::ipc_page(first);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->cc_dg_id, -1);
  EXPECT_EQ(page->assert_code, 0);
  // The staged records stay filled after the first run copied them to the active ones.
  EXPECT_EQ(page->staged_dg[0].bytes[kDgRecordMemberCount], 2) << "the group records are staged";
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "Found disk[1] with SubNQN: " + guid(1)));

  // Stop must empty the drive and group maps and take the groups out of the driver. Otherwise the
  // second service would meet leftovers.
  first.Stop();
  expect_undone(first);
  EXPECT_TRUE(first.pd_map().empty());
  EXPECT_TRUE(first.dg_map().empty());
  EXPECT_TRUE(groups_in_driver().empty());

  // The second service must restore the same configuration after Stop and restart_process, which
  // shows the first activation left nothing it depends on.
  restart_process();
  VornaService& second = new_service();
  ASSERT_EQ(second.Activate(false), 0);
  expect_two_groups_restored(second);
  second.Stop();
}

TEST_F(ServiceActivation, AnEmptyConfigurationStartsBothThreadsAndOnlyOnce) {
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  EXPECT_TRUE(s.activated());
  EXPECT_TRUE(s.ReadinessGate().ok());
  EXPECT_TRUE(Access::gpu_thread(s).joinable());
  EXPECT_TRUE(Access::worker_thread(s).joinable());
  EXPECT_TRUE(s.adaptive_gpu_kernel());

  // The GPU object is kept so the second call can be shown not to replace it.
  const auto gpu = Access::gpu(s);
  EXPECT_EQ(s.Activate(false), -os::kEALREADY);
  EXPECT_TRUE(s.activated());
  EXPECT_EQ(Access::gpu(s), gpu) << "a second call changes nothing";
  {
    std::lock_guard lock(s.mutex());
    // Passing true tells Activate the caller already holds s.mutex(). The refusal must come back
    // without locking it again.
    EXPECT_EQ(s.Activate(true), -os::kEALREADY) << "the caller's lock is not taken again";
  }
  s.Stop();
  expect_undone(s);
}

TEST_F(ServiceActivation, TheAdaptiveOptionSwitchesTheKernelsToResident) {
  // The option is written before the service is made, so the activation reads it.
  write_server_options("[global]\nadaptive_gpu_kernel=false\n");
  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  EXPECT_FALSE(s.adaptive_gpu_kernel());
  s.Stop();
}

TEST_F(ServiceActivation, AMissingMemberComesUpMissingAndItsGroupIsRestored) {
  add_drive(0, 0);
  add_drive(1, 0);
  // Drive 1 is renamed to a guid that no simulated drive has. The group's member map names the
  // same guid, so the member cannot be found.
  auto& entry = (*config().message().mutable_pd_map_v3())[1];
  entry.set_guid("nqn.2023-06.dev.vornasim:gone");
  auto& group = add_group(0, DGM_RAID1, {0, 1}, 1);
  (*group.mutable_physical_drives_map())[1] = "nqn.2023-06.dev.vornasim:gone";
  save_as_previous_run();  // the absent drive is built missing and holds no metadata

  VornaService& s = new_service();
  ASSERT_EQ(s.Activate(false), 0);
  EXPECT_TRUE(log.contains(info, "PD1 is missing during init, light missing LED"));
  EXPECT_EQ(s.pd_map().at("nqn.2023-06.dev.vornasim:gone")->state(), PDS_MISSING);
  ASSERT_EQ(s.dg_map().size(), 1u);
  // One of two RAID1 members is missing, so the group comes up degraded. Yet its staged record
  // still counts both members, as checked below.
  EXPECT_EQ(s.dg_map().at(0)->state(), DGS_DEGRADED);
  expect_first_run_took_the_groups(s, {2});
  s.Stop();
}

// A group still initialising serves its virtual drives: what users wrote
// since its creation is on its members, so a restart never trims them,
// whatever the group's initialisation type and however it was stopped. An
// unclean stop only starts the initialisation again from its beginning.
TEST_F(ServiceActivation, ARestoredGroupStillInitialisingIsNeverTrimmed) {
  add_drive(0, 0);
  add_drive(1, 0);
  add_group(0, DGM_RAID1, {0, 1}, 1);
  // Each case sets flags and sync_pos on the same stored group. The unclean case starts at 4096
  // and must come back at 0, because an unclean stop restarts the initialisation.
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint64_t sync_pos;
  };
  const Case cases[] = {
      {"after an unclean stop", DGF_INIT | DGF_DIRTY, 4096},
      {"after a clean stop before any progress", DGF_INIT, 0},
  };
  // Sums the deallocations the simulated driver counted on both members. The test compares before
  // and after, so trims from earlier cases do not matter.
  const auto trims = [&] {
    return driver().with_state([&](sim::DriverState& st) {
      int n = 0;
      for (int pd = 0; pd < 2; ++pd) n += st.controllers.at(guid(pd)).deallocations;
      return n;
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& entry = (*config().message().mutable_dg_map())[0];
    entry.set_flags(c.flags);
    entry.set_sync_pos(c.sync_pos);
    entry.set_init_type(DGIT_DEFAULT);  // all solid state: a new group would be trimmed
    save_as_previous_run();
    const int trims_before = trims();

    VornaService& s = new_service();
    ASSERT_EQ(s.Activate(false), 0);
    {
      std::lock_guard lock(s.mutex());
      const auto& group = *s.dg_map().at(0);
      EXPECT_EQ(trims(), trims_before) << "a member was trimmed";
      // Of the three initialisation flags, only DGF_INIT may be set. A restore that turned this
      // into a zero init or a resync fails.
      EXPECT_EQ(group.flags() & (DGF_INIT | DGF_ZERO_INIT | DGF_RESYNC), DGF_INIT);
      EXPECT_EQ(group.sync_pos(), 0u);
      EXPECT_EQ(group.state(), DGS_INIT);
      EXPECT_EQ(group.vds().size(), 1u);
      EXPECT_TRUE(config().message().dg_map().at(0).flags() & DGF_INIT);
    }
    // Stopping and restarting before the next case gives each case its own activation over the
    // edited configuration.
    s.Stop();
    restart_process();
  }
}

TEST_F(ServiceActivation, ADriveThatCannotBeBuiltFailsTheActivation) {
  add_drive(0);
  // The second drive has an unknown type and an unknown guid, and AddPhysicalDrive gives it id 1.
  // It fails to build, while drive 0 stays built.
  ASSERT_EQ(config().AddPhysicalDrive("vorna.nvmeof:x", PDT_UNKNOWN, 0, 1, 2000, 0, 0), 1);
  VornaService& s = new_service();
  EXPECT_EQ(s.Activate(false), -os::kEIO);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to initialize PD1"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Initialize failed: some PD got error: -5"));
  expect_undone(s);
  EXPECT_EQ(s.pd_map().size(), 1u) << "the drive that came up stays";
}

TEST_F(ServiceActivation, RefusesAConfigurationItCannotTrustBeforeBuildingAGroup) {
  write_two_groups();
  save_as_previous_run();

  using Groups = google::protobuf::Map<std::int32_t, DriveGroupConfig>;
  // Reaches group dg's virtual-drive map through Map::operator[], which inserts an empty group if
  // dg is absent.
  const auto vds = [](Groups& g, int dg) { return g[dg].mutable_virtual_drives_map(); };
  struct Case {
    const char* name;
    std::function<void(Groups&)> edit;
    int result;
    std::string logged;
  };
  const Case cases[] = {
      {"member named by nothing",
       [](Groups& g) { (*g[1].mutable_physical_drives_map())[0] = "nqn.unknown"; }, -os::kEIO,
       "Device not found: guid = nqn.unknown"},
      {"member position past the count",
       [](Groups& g) {
         // Moves the member at position 1 to position 2. The group of two then has positions 0 and
         // 2.
         auto& m = *g[0].mutable_physical_drives_map();
         m[2] = m[1];
         m.erase(1);
       },
       -os::kEINVAL, "DG0 member position 2"},
      {"group without members", [](Groups& g) { g[1].clear_physical_drives_map(); }, -os::kEINVAL,
       "DG1 has 0 members"},
      {"group id beyond the four",
       [&](Groups& g) {
         // Moves group 1 to id 4 and clears DG0/VD1's cache link, which pointed into DG1. The
         // out-of-range id is then the only thing refused.
         g[4] = g[1];
         g[4].set_dg_id(4);
         g.erase(1);
         (*vds(g, 0))[1].set_cache_dg_vd_id(-1);
       },
       -os::kEINVAL, "drive group entry 4"},
      {"group filed under another id", [](Groups& g) { g[1].set_dg_id(2); }, -os::kEINVAL,
       "drive group entry 1 (dg_id 2)"},
      {"virtual-drive id beyond eight",
       [&](Groups& g) {
         (*vds(g, 1))[8] = (*vds(g, 1))[0];
         (*vds(g, 1))[8].set_vd_id(8);
       },
       -os::kEINVAL, "DG1 virtual drive entry 8"},
      {"virtual drive filed under another id", [&](Groups& g) { (*vds(g, 0))[1].set_vd_id(0); },
       -os::kEINVAL, "DG0 virtual drive entry 1 (vd_id 0)"},
      {"cache that does not exist",
       [&](Groups& g) { (*vds(g, 0))[1].set_cache_dg_vd_id(3 << 16); }, -os::kEINVAL,
       "DG0/VD1 names stripe cache DG3/VD0"},
      {"drive caching itself", [&](Groups& g) { (*vds(g, 0))[0].set_cache_dg_vd_id(0); },
       -os::kEINVAL, "DG0/VD0 leads into a loop"},
      {"two drives caching each other",
       [&](Groups& g) { (*vds(g, 1))[0].set_cache_dg_vd_id(1); }, -os::kEINVAL,
       "DG0/VD1 leads into a loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_process();
    log.clear();
    c.edit(*config().message().mutable_dg_map());
    // A group an earlier case started stays in the driver: only new ones count.
    const auto in_driver = groups_in_driver();
    VornaService& s = new_service();
    EXPECT_EQ(s.Activate(false), c.result);
    EXPECT_TRUE(log.mentions(c.logged));
    expect_undone(s);
    // Only configurations refused as invalid are checked to have built no group. The
    // unknown-member case fails with -kEIO instead.
    if (c.result == -os::kEINVAL) {
      EXPECT_TRUE(log.mentions("Configuration cannot be restored: "));
      EXPECT_TRUE(s.dg_map().empty());
      EXPECT_EQ(groups_in_driver(), in_driver) << "no group reached the driver";
    }
    // The three drives are built before the groups are checked, so every case leaves them in
    // place.
    EXPECT_EQ(s.pd_map().size(), 3u) << "drives made before the failure stay";
    EXPECT_EQ(s.ReadinessGate().error_message(), kNotActivated);
  }
}

// No thread for a restored group's member reset: the activation fails as it
// does for a group the driver refuses, without taking the process down, and
// the configuration keeps the group for the next run.
TEST_F(ServiceActivation, NoThreadForARestoredGroupFailsOnlyTheActivation) {
  write_two_groups();
  save_as_previous_run();
  // Thread starts are refused from the group's creation to its failure.
  const pthread_t activator = pthread_self();
  // Thread starts are refused only between the two logged lines, and the count is read before the
  // refusal ends. A later retry therefore runs normally.
  std::optional<test::ThreadStartRefusal> refusal;
  int refused = 0;
  log.when_logged("DG0: Create DG0 start", [&] { refusal.emplace(activator, 1000); });
  log.when_logged("Failed to create DG0", [&] {
    if (refusal) refused = refusal->refused();
    refusal.reset();
  });

  VornaService& s = new_service();
  // The refused thread start comes back as -kEAGAIN, which the log shows as -11.
  EXPECT_EQ(s.Activate(false), -os::kEAGAIN);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(log.mentions("DG0: no thread to reset the members: "));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to create DG0: -11"));
  expect_undone(s);
  EXPECT_TRUE(s.dg_map().empty());
  EXPECT_TRUE(groups_in_driver().empty());
  EXPECT_EQ(s.ReadinessGate().error_message(), kNotActivated);
  // The failure must not drop the groups from the stored configuration, because the next run
  // restores them from it.
  EXPECT_EQ(config().message().dg_map_size(), 2);

  restart_process();
  VornaService& next = new_service();
  ASSERT_EQ(next.Activate(false), 0);
  expect_two_groups_restored(next);
  next.Stop();
}

class ServiceActivationWithoutHags : public ServiceActivation {
 protected:
  // A hardware scheduling mode of 0 makes the activation stop before it looks at the GPU.
  int hw_sch_mode() const override { return 0; }
};

TEST_F(ServiceActivationWithoutHags, SwitchesSchedulingOnAndAsksForAReboot) {
  VornaService& s = new_service();
  EXPECT_EQ(s.Activate(false), -os::kEINVAL);
  EXPECT_TRUE(s.reboot_for_hags());
  expect_undone(s);
  EXPECT_EQ(s.ReadinessGate().error_message(), kNotActivatedHags);
  EXPECT_FALSE(log.mentions("Failed to get GPU device")) << "the GPU is not looked at";

  bool reboot_needed = true;
  // The activation already switched the mode on, so this call must find nothing left to change and
  // report that no reboot is needed.
  ensure_hw_sch_mode(reboot_needed);
  EXPECT_FALSE(reboot_needed) << "HwSchMode was left at 2";
}

}  // namespace
}  // namespace vorna
