// The device-event handlers on an activated service over the simulated
// machine: a member that goes and comes back, an unknown controller, the
// adaptive GPU-kernel check, and handlers that must leave everything alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/service_machine.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/storage/sim_disk.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// These are the codes passed to handle_driver_event for a drive that comes and one that goes. The
// tests also pass 2, 3, 4 and 77.
constexpr std::int32_t kCame = 0;
constexpr std::int32_t kGone = 1;
// These are the event types recorded in the event database for a plug and a removal. pd_events
// keeps only these two.
constexpr std::uint64_t kHotPlugged = 10009;
constexpr std::uint64_t kHotRemoved = 10010;

class ServiceDeviceEvents : public test::ServiceMachineTest {
 protected:
  // The hot-plug events recorded so far, as "code pd_id".
  static std::vector<std::string> pd_events(VornaService& s) {
    // All events are read, from 0 to the largest 64-bit value. A nonzero return fails the calling
    // test.
    std::vector<EventRecord> events;
    EXPECT_EQ(Access::event_db(s)->ListEvents(0, ~std::uint64_t{0}, 0, events), 0);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.event_type != kHotPlugged && e.event_type != kHotRemoved) continue;
      // Each hot-plug event must carry exactly one key. A missing pd_id shows as "?" so that a
      // mismatch appears in the comparison instead of throwing.
      EXPECT_EQ(e.keys.size(), 1u);
      out.push_back(std::to_string(e.event_type) + " " +
                    (e.keys.contains("pd_id") ? e.keys.at("pd_id") : "?"));
    }
    return out;
  }
  // Returns null when no drive is keyed by guid(controller), so callers can assert on the result.
  static PhysicalDrivePtr drive(VornaService& s, int controller) {
    const auto found = s.pd_map().find(guid(controller));
    return found == s.pd_map().end() ? nullptr : found->second;
  }
  std::uint32_t configured_flags(int pd_id) {
    // at() throws when the stored configuration has no entry for pd_id.
    return config().message().pd_map_v3().at(pd_id).flags();
  }
};

TEST_F(ServiceDeviceEvents, AMemberThatGoesIsMissingAndOneThatComesBackIsRebuilt) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  auto& group = *s.dg_map().at(0);
  // Both groups start from a healthy, saved state.
  ASSERT_EQ(group.state(), vornapi::DGS_OPTIMAL);
  const auto pd0 = drive(s, 0);
  ASSERT_TRUE(pd0);

  // The controller is pulled; trailing blanks of the driver's NQN do not count.
  ASSERT_TRUE(machine().storage().set_present("nv0", false));
  // The epoch and kick count are taken before each event, so every check measures only that event.
  auto epoch = config().message().config_epoch();
  auto kicks = Access::gpu_kicks_made(s);
  // The trailing blanks must be trimmed: the info line shows the bare GUID, and the drive is
  // found.
  s.handle_driver_event(kGone, guid(0) + "  ");
  EXPECT_EQ(pd0->state(), vornapi::PDS_MISSING);
  EXPECT_GT(config().message().config_epoch(), epoch);
  // Losing a member costs one GPU kick and at least one save. It also degrades the group and
  // records "10010 0", a removal of PD0.
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  EXPECT_EQ(group.state(), vornapi::DGS_DEGRADED);
  EXPECT_EQ(pd_events(s), (std::vector<std::string>{"10010 0"}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "vorna event 1 nqn " + guid(0)));

  // Gone twice: only a warning.
  epoch = config().message().config_epoch();
  kicks = Access::gpu_kicks_made(s);
  // A second removal only logs a warning. It makes no save, no kick and no new event.
  s.handle_driver_event(kGone, guid(0));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "PD0: already missing"));
  EXPECT_EQ(config().message().config_epoch(), epoch);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
  EXPECT_EQ(pd_events(s).size(), 1u);

  // Back: brought up again, recorded, and rebuilt by its group.
  ASSERT_TRUE(machine().storage().set_present("nv0", true));
  // Once the controller is present again, the return costs one kick and a save. It appends the
  // plug event after the removal.
  s.handle_driver_event(kCame, guid(0));
  EXPECT_NE(pd0->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  EXPECT_GT(config().message().config_epoch(), epoch);
  EXPECT_EQ(pd_events(s), (std::vector<std::string>{"10010 0", "10009 0"}));
  EXPECT_EQ(pd0->dg_id(), 0);
  EXPECT_EQ(group.members().at(0), pd0);
  // The drive takes its old slot in group 0 and rebuilds from position 0, which puts the group
  // into recovery. Its flags are also written back to the stored entry.
  EXPECT_EQ(pd0->state(), vornapi::PDS_REBUILD) << pd_state_str(pd0->state());
  EXPECT_EQ(pd0->rebuild_pos(), 0u);
  EXPECT_EQ(group.state(), vornapi::DGS_RECOVERY);
  EXPECT_EQ(configured_flags(0), pd0->flags());

  // A driver report for a drive that is there changes nothing.
  epoch = config().message().config_epoch();
  kicks = Access::gpu_kicks_made(s);
  // A plug report for a drive that is already up is ignored with a debug line. No save, kick or
  // event follows.
  s.handle_driver_event(kCame, guid(0));
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "PD0: ignore hotplug event in state " + pd_state_str(pd0->state())));
  EXPECT_EQ(config().message().config_epoch(), epoch);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
  EXPECT_EQ(pd_events(s).size(), 2u);
  // The service is stopped before the fixture goes away.
  s.Stop();
}

TEST_F(ServiceDeviceEvents, AReturnThatCannotBeBroughtUpIsOnlyLogged) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  const auto pd1 = drive(s, 1);
  // PD1 is set up as missing before the return is tried.
  ASSERT_TRUE(machine().storage().set_present("nv1", false));
  s.handle_driver_event(kGone, guid(1));
  ASSERT_EQ(pd1->state(), vornapi::PDS_MISSING);

  // Reported back while the controller is still away.
  const auto epoch = config().message().config_epoch();
  const auto kicks = Access::gpu_kicks_made(s);
  // The controller is still absent, so bringing the drive up fails and is only logged. The drive
  // stays missing, and no plug event, save or kick follows.
  s.handle_driver_event(kCame, guid(1));
  EXPECT_TRUE(log.mentions("PD1: hotplug failed: "));
  EXPECT_EQ(pd1->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(pd_events(s), (std::vector<std::string>{"10010 1"}));
  EXPECT_EQ(config().message().config_epoch(), epoch);
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
  // Nothing is queued to retry the drive's start later.
  EXPECT_TRUE(Access::pending_pd_init(s).empty());
  s.Stop();
}

TEST_F(ServiceDeviceEvents, AResyncingGroupStartsItsResyncAgainWhenAMemberComesBack) {
  // Three copies: the group still resyncs while one of them is gone.
  for (int pd = 0; pd < 3; ++pd) add_drive(pd, 0);
  // The group is a three-copy RAID1 flagged to resync, with progress at 0.
  add_group(0, vornapi::DGM_RAID1, {0, 1, 2}, 1, vornapi::DGF_RESYNC).set_sync_pos(0);
  VornaService& s = activated_without_worker();
  auto& group = *s.dg_map().at(0);
  // Two copies remain, so the group stays in resync rather than degrading.
  s.handle_driver_event(kGone, guid(2));
  ASSERT_EQ(group.state(), vornapi::DGS_RESYNC);
  {
    // The group's progress is service state that the handlers also change, so it is set under the
    // service's mutex.
    std::lock_guard lock(s.mutex());
    group.set_sync_pos(4096);  // as far as the resync got
  }
  // On return the progress goes back to 0 in both the service and the stored configuration, so the
  // resync starts again from the beginning.
  s.handle_driver_event(kCame, guid(2));
  // The pin itself is taken up by the kick's launch.
  EXPECT_EQ(group.sync_pos(), 0u);
  EXPECT_EQ(config().message().dg_map().at(0).sync_pos(), 0u);
  s.Stop();
}

TEST_F(ServiceDeviceEvents, AVirtualDriveDiskGetsItsPathAndReadOnlyGroupsTheirSetting) {
  write_two_groups(vornapi::DGF_READONLY);
  // The product's disks carry the model in their path.
  for (auto& [dg_id, group] : *config().message().mutable_dg_map()) {
    for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) {
      vd.set_model("Virtual Drive");
      vd.set_nqn(std::string(kVdNqnPrefix) + vd.model() + vd.serial());
    }
  }
  VornaService& s = activated_without_worker();
  // Looks up a simulated disk by its id. The ASSERT below requires all three disks to exist.
  const auto disk_of = [&](const char* id) { return machine().storage().disk(id); };
  ASSERT_TRUE(disk_of("dg0vd0") && disk_of("dg0vd1") && disk_of("dg1vd0"));

  // Before the arrival, group 0's disk is writable and group 1's path is still empty.
  EXPECT_FALSE(disk_of("dg0vd0")->read_only());
  EXPECT_EQ(s.dg_map().at(1)->vds().at(0).dev_path(), "") << "stored before the arrival";
  // Only one disk's arrival is reported.
  s.handle_disk_added(disk_of("dg1vd0")->config().interface_path);
  // After one arrival, every virtual drive of every group has a physical-drive path, not only the
  // disk that arrived.
  for (const auto& [dg_id, group] : s.dg_map()) {
    for (const auto& [vd_id, vd] : group->vds()) {
      SCOPED_TRACE(::testing::Message() << "DG" << dg_id << "/VD" << vd_id);
      EXPECT_EQ(vd.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd.dev_path();
    }
  }
  EXPECT_TRUE(disk_of("dg0vd0")->read_only());
  EXPECT_TRUE(disk_of("dg0vd1")->read_only());
  // Only group 0's disks become read-only; group 1's disk stays writable.
  EXPECT_FALSE(disk_of("dg1vd0")->read_only());
  // The system's own disks have no drive identifier: no drive is touched.
  EXPECT_FALSE(log.mentions("VornaService::handle_pd_added"));
  s.Stop();
}

TEST_F(ServiceDeviceEvents, AControllerThatNoDriveOwnsGoesBackToTheInboxDriver) {
  add_drive(0);
  VornaService& s = activated_without_worker();
  // guid(2) is bound although no configured drive owns it.
  ASSERT_EQ(bind_nvme(guid(2)), 0);
  const auto installs = machine().device_tree().install_log().size();
  // A plug event for a controller no drive owns is logged at debug level. It causes exactly one
  // driver install, of the standard inbox driver, and records no event.
  s.handle_driver_event(kCame, guid(2));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Got PD added event of unknown NVMe: " + guid(2)));
  const auto log_after = machine().device_tree().install_log();
  ASSERT_EQ(log_after.size(), installs + 1);
  EXPECT_NE(log_after.back().second.find("Standard NVM Express"), std::string::npos)
      << log_after.back().second;
  EXPECT_TRUE(pd_events(s).empty());
  s.Stop();
}

TEST_F(ServiceDeviceEvents, AConfiguredControllerUnderTheInboxDriverIsHandedToTheKernelDriver) {
  add_drive(0);
  VornaService& s = activated_without_worker();
  // guid(0) is left on the inbox driver although the configuration owns it.
  ASSERT_EQ(unbind_nvme_by_nqn(guid(0)), 0);  // as after a reset of the machine's bindings
  const auto installs = machine().device_tree().install_log().size();
  // The blanks around the id are trimmed: the debug line shows the bare GUID. The controller gets
  // exactly one install, naming the vendor controller driver.
  s.handle_nvme_subsys_added("  " + guid(0) + " ");
  EXPECT_TRUE(
      log.contains(spdlog::level::debug, "VornaService::handle_nvme_subsys_added: " + guid(0)));
  const auto log_after = machine().device_tree().install_log();
  ASSERT_EQ(log_after.size(), installs + 1);
  EXPECT_EQ(log_after.back().second, "Vorna NVMe Controller");
  s.Stop();
}

TEST_F(ServiceDeviceEvents, EventsThatChangeNothing) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  // Adaptive mode is off, so the arrival rows count no kick for bringing kernels back.
  Access::adaptive_gpu_kernel(s) = false;  // an arrival would keep the kernels
  // The long text is 5000 characters, and the second string holds bytes that are not valid UTF-8.
  const std::string long_text(5000, 'n');
  const std::string non_utf8 = "nqn.\xff\xfe\x80";
  struct Row {
    const char* what;
    std::function<void()> act;
    const char* log_line;  // at debug level, empty for none
  };
  const Row rows[] = {
      {"a reset", [&] { s.handle_driver_event(2, guid(0)); }, "VornaService::handle_pd_reset"},
      {"an error", [&] { s.handle_driver_event(3, guid(0)); }, "VornaService::handle_pd_error"},
      {"an unknown code", [&] { s.handle_driver_event(77, guid(0)); }, ""},
      {"a removal of an unknown path", [&] { s.handle_disk_removed("\\\\?\\nothing"); },
       "VornaService::handle_disk_removed exit"},
      {"a removal of an empty path", [&] { s.handle_disk_removed(""); },
       "VornaService::handle_disk_removed exit"},
      {"a removal of a very long path", [&] { s.handle_disk_removed(long_text); }, ""},
      {"an arrival of an unknown path", [&] { s.handle_disk_added("\\\\?\\nothing"); },
       "VornaService::handle_disk_added exit"},
      {"an arrival of a non-UTF-8 path", [&] { s.handle_disk_added(non_utf8); }, ""},
      {"a removal of an unknown NQN", [&] { s.handle_driver_event(kGone, "nqn.unknown"); }, ""},
      {"a removal of an empty NQN", [&] { s.handle_driver_event(kGone, ""); }, ""},
      {"a removal of a non-UTF-8 NQN", [&] { s.handle_driver_event(kGone, non_utf8); }, ""},
      {"a subsystem of no drive", [&] { s.handle_nvme_subsys_added(long_text); }, ""},
      {"a subsystem with an empty id", [&] { s.handle_nvme_subsys_added(""); }, ""},
  };
  // For each row: snapshot the state, clear the log, act, then expect no save, no kick, no
  // install, no hot-plug event and no missing drive.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto epoch = config().message().config_epoch();
    const auto kicks = Access::gpu_kicks_made(s);
    const auto installs = machine().device_tree().install_log().size();
    log.clear();
    row.act();
    // An empty log line means no debug line is checked for that row.
    if (*row.log_line != '\0') {
      EXPECT_TRUE(log.contains(spdlog::level::debug, row.log_line));
    }
    EXPECT_EQ(config().message().config_epoch(), epoch);
    EXPECT_EQ(Access::gpu_kicks_made(s), kicks);
    EXPECT_EQ(machine().device_tree().install_log().size(), installs);
    EXPECT_TRUE(pd_events(s).empty());
    // drive() is dereferenced here, so controllers 0 to 2 must each have a drive.
    for (int c = 0; c < 3; ++c) EXPECT_NE(drive(s, c)->state(), vornapi::PDS_MISSING) << c;
  }
  s.Stop();
}

TEST_F(ServiceDeviceEvents, HandlersAreInertBeforeActivationAndAfterTheStop) {
  write_two_groups();
  // A saved configuration from a previous run is present, so the inactive service has groups it
  // could act on once activated.
  save_as_previous_run();
  VornaService& before = new_service();
  const auto installs = machine().device_tree().install_log().size();
  before.handle_driver_event(kGone, guid(0));
  before.handle_driver_event(kCame, guid(2));  // would unbind a drive nobody owns
  before.handle_disk_added("\\\\?\\nothing");
  before.handle_disk_removed("\\\\?\\nothing");
  before.handle_nvme_subsys_added(guid(0));
  // Before activation no handler installs a driver or reaches the drive handlers.
  EXPECT_EQ(machine().device_tree().install_log().size(), installs);
  EXPECT_FALSE(log.mentions("handle_pd_"));

  // Activate(false) must return 0. Stop follows at once, and an event after it makes no save and
  // reaches no removal handler.
  ASSERT_EQ(before.Activate(false), 0);
  before.Stop();
  const auto epoch = config().message().config_epoch();
  before.handle_driver_event(kGone, guid(0));
  EXPECT_EQ(config().message().config_epoch(), epoch);
  EXPECT_FALSE(log.mentions("VornaService::handle_pd_removed"));
}

TEST_F(ServiceDeviceEvents, TheGpuKernelActivityCheckKicksOnlyWhenTheKernelsMustChange) {
  write_two_groups();
  VornaService& s = activated_without_worker();
  struct Row {
    bool adaptive;
    bool exited;
    std::uint64_t work;
    bool kicked;
  };
  // Each row gives the adaptive setting, whether the kernels have exited, the pending work, and
  // whether a kick is expected.
  const Row rows[] = {
      {false, false, 0, false}, {false, true, 1, false},  // not adaptive: nothing
      {true, false, 0, true},                             // running idle kernels stop
      {true, false, 1, false},                            // running with work: kept
      {true, true, 1, true},                              // exited with work: relaunched
      {true, true, 0, false},                             // exited, nothing to do
  };
  // Every row starts with the keep flag set. After event 4 the flag equals !adaptive, so adaptive
  // mode clears it and the other mode leaves it set.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.adaptive << row.exited << row.work);
    Access::adaptive_gpu_kernel(s) = row.adaptive;
    Access::keep_gpu_kernel(s) = true;
    const auto kicks = Access::gpu_kicks_made(s);
    {
      // The exited flag and the pending work are changed under the service's mutex. The work goes
      // through the shared IPC page.
      std::lock_guard lock(s.mutex());
      Access::gpu_kernel_exited(s) = row.exited;
      shared_store(&Access::ipc_page(s)->pending_work, row.work);
    }
    // Code 4 with an empty NQN runs only the activity check, and the check is not logged as a
    // vorna event.
    s.handle_driver_event(4, "");
    EXPECT_EQ(Access::gpu_kicks_made(s), kicks + (row.kicked ? 1 : 0));
    EXPECT_EQ(Access::keep_gpu_kernel(s).load(), !row.adaptive);
  }
  EXPECT_FALSE(log.mentions("vorna event 4"));

  // Any disk arrival keeps the kernels and brings exited ones back.
  Access::adaptive_gpu_kernel(s) = true;
  Access::keep_gpu_kernel(s) = false;
  Access::gpu_kernel_exited(s) = true;
  const auto kicks = Access::gpu_kicks_made(s);
  // Any disk arrival, even one for an unknown path, sets the keep flag. With the kernels exited it
  // also kicks once.
  s.handle_disk_added("\\\\?\\nothing");
  EXPECT_TRUE(Access::keep_gpu_kernel(s).load());
  EXPECT_EQ(Access::gpu_kicks_made(s), kicks + 1);
  // Pending work is cleared before the service stops.
  shared_store(&Access::ipc_page(s)->pending_work, std::uint64_t{0});
  s.Stop();
}

}  // namespace
}  // namespace vorna
