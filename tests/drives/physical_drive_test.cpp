// The drive base class: the state rule and what it publishes, group
// membership and markers, reset and disable with their retries, the wipe.
#include "vornaserver/drives/vorna_physical_drive.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/events/event_db.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using vornapi::PDF_DBLFWD;
using vornapi::PDF_DEGRADED;
using vornapi::PDF_DISABLED;
using vornapi::PDF_ERROR;
using vornapi::PDF_HOTSPARE;
using vornapi::PDF_LOCATING;
using vornapi::PDF_USED;
using vornapi::PDF_VWC_OFF;

// Each drive publishes into the fixture's IPC page at its instance slot; MemoryDrive counts device
// calls, LED updates, cache sets and requests for the checks.
class PhysicalDrive : public test::SimMachineTest {
 protected:
  void TearDown() override {
    // Runs the process cleaner before the simulated machine is torn down.
    cleaner_.run();
    test::SimMachineTest::TearDown();
  }

  std::unique_ptr<test::MemoryDrive> drive(std::uint32_t flags, std::int32_t instance = 3,
                                           vornapi::PhysicalDriveType type = vornapi::PDT_SCSI) {
    DriveServices services;
    services.ipc_page = page_.get();
    auto d = std::make_unique<test::MemoryDrive>(services,
                                                 test::drive_entry(7, "t10.disk", type, flags));
    // Instance -1 brings the drive up without an IPC slot; -2 or below skips bring_up and leaves
    // it as constructed.
    if (instance >= -1) d->bring_up(instance, 1 << 20);
    return d;
  }

  int events() {
    auto db = VornaEventDB::GetInstance();
    // -1 when there is no event database, so before and after counts still compare.
    return db ? db->CountEvents() : -1;
  }

  test::ProcessCleanerScope cleaner_;
  std::unique_ptr<IPCPage> page_ = std::make_unique<IPCPage>();
};

TEST_F(PhysicalDrive, DerivesTheStateFromTheFlagsFirstMatchWins) {
  struct Case {
    std::uint32_t flags;
    vornapi::PhysicalDriveState state;
  };
  // First match wins: ERROR with USED is failed even when degraded, DISABLED beats USED and ERROR,
  // and DEGRADED or HOTSPARE without USED stays unconfigured good.
  const Case cases[] = {
      {0, vornapi::PDS_UNCONFIGURED_GOOD},
      {PDF_ERROR, vornapi::PDS_UNCONFIGURED_BAD},
      {PDF_USED, vornapi::PDS_ONLINE},
      {PDF_USED | PDF_DEGRADED, vornapi::PDS_REBUILD},
      {PDF_USED | PDF_ERROR, vornapi::PDS_FAILED},
      {PDF_USED | PDF_ERROR | PDF_DEGRADED, vornapi::PDS_FAILED},
      {PDF_USED | PDF_DISABLED, vornapi::PDS_OFFLINE},
      {PDF_DISABLED | PDF_ERROR, vornapi::PDS_OFFLINE},
      {PDF_DEGRADED, vornapi::PDS_UNCONFIGURED_GOOD},
      {PDF_HOTSPARE | PDF_VWC_OFF, vornapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const auto& c : cases) {
    auto d = drive(c.flags);
    EXPECT_EQ(d->state(), c.state) << "flags " << c.flags;
    // PD3's state must also reach IPC slot 3.
    EXPECT_EQ(page_->pd_state[3], c.state) << "flags " << c.flags;
  }
}

TEST_F(PhysicalDrive, ReturnsHowBeingOnlineChanged) {
  auto d = drive(0);
  EXPECT_EQ(d->bind_dg(1, false), kTransitionOnline);  // unconfigured good -> online
  EXPECT_EQ(d->dg_id(), 1);
  d->set_flags(PDF_DEGRADED);
  // Online to rebuild counts as Same, since the drive is still online; rebuild to failed is
  // Offline.
  EXPECT_EQ(d->update_state(kStateKeep), kTransitionSame);  // online -> rebuild
  EXPECT_EQ(d->set_marker(vornapi::PDM_BAD), kTransitionOffline);  // rebuild -> failed
  EXPECT_EQ(d->update_state(kStateKeep), kTransitionNone);
  // Unbinding clears USED and DEGRADED but keeps ERROR, so failed becomes unconfigured bad.
  EXPECT_EQ(d->unbind_dg(), kTransitionSame);  // failed -> unconfigured bad
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_BAD);
  EXPECT_EQ(d->dg_id(), -1);
  EXPECT_EQ(d->flags() & (PDF_USED | PDF_DEGRADED), 0u);
}

TEST_F(PhysicalDrive, MissingIsStickyUntilRecomputed) {
  auto d = drive(PDF_USED);
  EXPECT_EQ(d->update_state(kStateMissing), kTransitionOffline);
  EXPECT_EQ(page_->pd_state[3], vornapi::PDS_MISSING);
  d->clear_flags(PDF_USED);
  // kStateKeep leaves missing in place even though the flags now say otherwise; only
  // kStateRecompute derives the state again.
  EXPECT_EQ(d->update_state(kStateKeep), kTransitionNone);
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(d->update_state(kStateRecompute), kTransitionSame);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(PhysicalDrive, PublishesEveryCallButSignalsOnlyChanges) {
  auto d = drive(PDF_USED | PDF_DEGRADED);
  d->update_rebuild_progress(4096);
  const int leds = d->led_updates;
  const int stored = events();
  // Slots zeroed so the unchanged update_state visibly writes state and rebuild position again.
  page_->pd_state[3] = 0;
  page_->pd_rebuild_pos[3] = 0;
  EXPECT_EQ(d->update_state(kStateKeep), kTransitionNone);
  EXPECT_EQ(page_->pd_state[3], vornapi::PDS_REBUILD);
  EXPECT_EQ(page_->pd_rebuild_pos[3], 4096u);
  // An unchanged state raises no LED update and stores no event; the change to offline below
  // raises one of each.
  EXPECT_EQ(d->led_updates, leds);
  EXPECT_EQ(events(), stored);

  d->set_flags(PDF_DISABLED);
  d->update_state(kStateKeep);
  EXPECT_EQ(d->led_updates, leds + 1);
  EXPECT_EQ(events(), stored + 1);
}

TEST_F(PhysicalDrive, WithoutAnInstanceTheIpcPageStaysUntouched) {
  // Every byte set to 0xAB; a drive with instance -1 must leave all of them.
  std::memset(page_.get(), 0xAB, sizeof(IPCPage));
  auto d = drive(PDF_USED, -1);
  d->update_state(kStateRecompute);
  EXPECT_EQ(d->state(), vornapi::PDS_ONLINE);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(page_.get());
  for (std::size_t i = 0; i < sizeof(IPCPage); ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
}

TEST_F(PhysicalDrive, MarkersRefuseWhatIsAlreadySo) {
  struct Case {
    std::uint32_t flags;
    std::int32_t marker;
    int result;
    std::uint32_t flags_after;
  };
  // Each marker sets or clears one flag, and asking for what is already so returns
  // kMarkerAlreadySet with the flags unchanged; 7 and PDM_UNKNOWN return kMarkerUnknown.
  const Case cases[] = {
      {0, vornapi::PDM_OFFLINE, kTransitionSame, PDF_DISABLED},
      {PDF_DISABLED, vornapi::PDM_OFFLINE, kMarkerAlreadySet, PDF_DISABLED},
      {0, vornapi::PDM_ONLINE, kMarkerAlreadySet, 0},
      {PDF_DISABLED | PDF_USED, vornapi::PDM_ONLINE, kTransitionOnline, PDF_USED},
      {PDF_ERROR, vornapi::PDM_BAD, kMarkerAlreadySet, PDF_ERROR},
      {0, vornapi::PDM_BAD, kTransitionSame, PDF_ERROR},
      {PDF_ERROR, vornapi::PDM_GOOD, kTransitionSame, 0},
      {0, vornapi::PDM_GOOD, kMarkerAlreadySet, 0},
      {PDF_USED, 7, kMarkerUnknown, PDF_USED},
      {PDF_USED, vornapi::PDM_UNKNOWN, kMarkerUnknown, PDF_USED},
  };
  for (const auto& c : cases) {
    auto d = drive(c.flags);
    EXPECT_EQ(d->set_marker(c.marker), c.result) << c.flags << " marker " << c.marker;
    EXPECT_EQ(d->flags(), c.flags_after) << c.flags << " marker " << c.marker;
  }
}

TEST_F(PhysicalDrive, ABadOnlineMemberRebuildsFromZeroOnceGoodAgain) {
  auto d = drive(PDF_USED);
  // Ends any rebuild first, so the position starts at kNoRebuildPos.
  d->finish_rebuild();
  EXPECT_EQ(d->rebuild_pos(), kNoRebuildPos);
  EXPECT_EQ(d->set_marker(vornapi::PDM_BAD), kTransitionOffline);
  EXPECT_EQ(d->state(), vornapi::PDS_FAILED);
  // Bad on an online member adds ERROR and DEGRADED; Good then clears ERROR only, so the drive
  // rebuilds from 0.
  EXPECT_EQ(d->flags(), PDF_USED | PDF_ERROR | PDF_DEGRADED);
  EXPECT_EQ(d->set_marker(vornapi::PDM_GOOD), kTransitionOnline);
  EXPECT_EQ(d->state(), vornapi::PDS_REBUILD);
  EXPECT_EQ(d->rebuild_pos(), 0u);
  EXPECT_EQ(d->finish_rebuild(), kTransitionSame);
  EXPECT_EQ(d->state(), vornapi::PDS_ONLINE);
  EXPECT_EQ(page_->pd_rebuild_pos[3], kNoRebuildPos);
}

TEST_F(PhysicalDrive, MarkingDegradedLeavesOnlineMembersAlone) {
  auto online = drive(PDF_USED);
  EXPECT_TRUE(online->mark_degraded_unless_online());
  EXPECT_EQ(online->flags(), PDF_USED);
  auto offline = drive(PDF_USED | PDF_DISABLED);
  // A non-online member gets DEGRADED and rebuild position 0 but no state update, so it still
  // reads offline.
  EXPECT_FALSE(offline->mark_degraded_unless_online());
  EXPECT_EQ(offline->flags(), PDF_USED | PDF_DISABLED | PDF_DEGRADED);
  EXPECT_EQ(offline->rebuild_pos(), 0u);
  EXPECT_EQ(offline->state(), vornapi::PDS_OFFLINE);  // no state update
}

TEST_F(PhysicalDrive, RebuildProgressOutsideARebuildOnlyLogs) {
  test::LogCapture log;
  auto d = drive(PDF_USED);
  // Progress while online changes nothing and logs an error naming the state.
  d->update_rebuild_progress(99);
  EXPECT_EQ(d->rebuild_pos(), kNoRebuildPos);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Update rebuild progress on PD state: online"));
}

TEST_F(PhysicalDrive, ResetRetriesABusyDeviceThreeCallsThenTakesItOut) {
  struct Case {
    std::vector<int> answers;
    int result;
    int calls;
    bool missing;
  };
  // Busy is tried at most three calls in all; three busy answers return busy and hot-remove the
  // drive, while -ENODEV stops at once and also takes it out.
  const Case cases[] = {
      {{-os::kEBUSY, -os::kEBUSY, -os::kEBUSY}, -os::kEBUSY, 3, true},
      {{-os::kEBUSY, -os::kEBUSY, 0}, 0, 3, false},
      {{-os::kENODEV}, -os::kENODEV, 1, true},
      {{0}, 0, 1, false},
  };
  for (const auto& c : cases) {
    // Reset and disable follow the same retry rule.
    for (const bool use_reset : {true, false}) {
      auto d = drive(PDF_USED);
      d->device_answers = c.answers;
      EXPECT_EQ(use_reset ? d->reset() : d->disable(), c.result);
      EXPECT_EQ(d->device_calls, c.calls);
      EXPECT_EQ(d->hot_removals, c.missing ? 1 : 0);
      EXPECT_EQ(d->state() == vornapi::PDS_MISSING, c.missing);
    }
  }
}

TEST_F(PhysicalDrive, ResetKeepsTheCacheOffAndSkipsAMissingDrive) {
  test::LogCapture log;
  auto d = drive(PDF_USED | PDF_VWC_OFF);
  EXPECT_EQ(d->reset(), 0);
  // A reset on a drive with PDF_VWC_OFF turns the cache off again, once.
  EXPECT_EQ(d->vwc_sets, std::vector<bool>{false});
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Reset PD7 done"));
  d->update_state(kStateMissing);
  EXPECT_EQ(d->disable(), 0);
  // The disable on a missing drive makes no device call; the one counted came from the reset.
  EXPECT_EQ(d->device_calls, 1);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Cannot disable missing PD"));
}

TEST_F(PhysicalDrive, WipeClearsTheAreaStartOfUsableDrivesOnly) {
  auto d = drive(PDF_USED);
  EXPECT_EQ(d->wipe_metadata(), 0);
  ASSERT_EQ(d->requests.size(), 1u);
  EXPECT_EQ(d->requests[0].direction, kInternalWrite);
  // The wipe writes kMetadataWipeBytes starting right after the usable sectors.
  EXPECT_EQ(d->requests[0].offset, d->usable_sectors() * 512);
  EXPECT_EQ(d->requests[0].length, kMetadataWipeBytes);

  auto offline = drive(PDF_USED | PDF_DISABLED);
  // A disabled drive gets no request but still returns 0.
  EXPECT_EQ(offline->wipe_metadata(), 0);
  EXPECT_TRUE(offline->requests.empty());
}

TEST_F(PhysicalDrive, ConstructionKeepsDoorbellForwardingForNvmePciOnly) {
  // PDF_DBLFWD is dropped from a SCSI drive's flags and kept for NVMe PCI.
  EXPECT_EQ(drive(PDF_DBLFWD | PDF_USED, -2, vornapi::PDT_SCSI)->flags(), PDF_USED);
  EXPECT_EQ(drive(PDF_DBLFWD, -2, vornapi::PDT_NVME_PCI)->flags(), PDF_DBLFWD);
  // Without bring_up the state is 0 and the instance -1.
  auto fresh = drive(0, -2);
  EXPECT_EQ(fresh->state(), 0);
  EXPECT_EQ(fresh->instance(), -1);
  EXPECT_EQ(fresh->serial(), "N/A");
  EXPECT_EQ(fresh->slot_bdf(), kUnknownSlotBdf);
}

TEST_F(PhysicalDrive, LedInfoCarriesAddressesStateAndRequests) {
  auto d = drive(PDF_HOTSPARE | PDF_LOCATING);
  const PdLedInfo info = d->GetLedInfo();
  EXPECT_TRUE(is_no_slot(info.slot_bdf));
  EXPECT_EQ(info.dev_bdf, kUnknownDevBdf);
  EXPECT_EQ(info.state, vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(info.hotspare);
  EXPECT_TRUE(info.locating);
  EXPECT_FALSE(drive(0)->GetLedInfo().hotspare);
}

// Restricted 1001 with 5000 sectors gives 1000, a whole number of 8-sector pages.
TEST_F(PhysicalDrive, UsableSectorsStayWithinTheLimitInWholePages) {
  auto entry = test::drive_entry(1, "t10.x", vornapi::PDT_SCSI);
  entry.set_restricted_nr_sects(1001);
  test::MemoryDrive d({}, entry);
  d.bring_up(0, 5000);
  EXPECT_EQ(d.usable_sectors(), 1000u);
  // 999 sectors is below the limit, so 999 rounds down to 992.
  d.bring_up(0, 999);
  EXPECT_EQ(d.usable_sectors(), 992u);
}

}  // namespace
}  // namespace vorna
