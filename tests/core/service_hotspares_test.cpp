// Hotspare replacement on a service with memory drives: which groups get a
// hotspare, which hotspare, in place of which member, and what is saved.
#include <gtest/gtest.h>

#include <optional>

#include "tests/core/worker_service_fixture.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's state and flag names read best bare
using test::kRaid5Blocks;
using test::kRaid6Blocks;
using test::kSectors;

// Adds helpers over the worker-service fixture for registering hotspares, reading a group's member
// order and checking one finished swap against the group, both drives, the saved configuration and
// the log.
class HotspareTest : public test::WorkerServiceTest {
 protected:
  // A hotspare `pd_id` of `sectors` for the groups `dgs` (-1: every group).
  std::shared_ptr<test::WorkerDrive> add_spare(std::int32_t pd_id, std::set<std::int32_t> dgs,
                                               std::uint64_t sectors = kSectors) {
    // The spare is a new drive; AddPD registers it for `dgs`. SaveToConfig then writes that
    // registration into the config message, so configured_as_spare can see it before a swap and
    // expect_swapped can check it has gone after one.
    auto d = add_drive(pd_id, sectors);
    service_->hotspares().AddPD(d, dgs);
    service_->hotspares().SaveToConfig();
    return d;
  }
  // Member order as GUIDs, compared before and after a call to show that no slot changed.
  std::vector<std::string> member_guids(const VornaDriveGroup& group) const {
    std::vector<std::string> out;
    for (const auto& m : group.members()) out.push_back(m->guid());
    return out;
  }
  // Looks through every group's list in the saved hotspares map, the global key included, so a
  // drive counts as a spare whichever group it was registered for.
  bool configured_as_spare(const std::string& guid) const {
    for (const auto& [dg, pds] : config_->message().hotspares()) {
      for (const auto& g : pds.pd_guids()) {
        if (g == guid) return true;
      }
    }
    return false;
  }
  // Checks one completed swap of `member` for `spare` in slot `slot`.
  void expect_swapped(const VornaDriveGroup& group, std::size_t slot,
                      const std::shared_ptr<test::WorkerDrive>& member,
                      const std::shared_ptr<test::WorkerDrive>& spare,
                      std::int32_t spare_state = PDS_REBUILD) {
    // The spare must take exactly the failed member's slot and carry the group's id.
    EXPECT_EQ(group.members().at(slot), spare);
    EXPECT_EQ(spare->dg_id(), group.dg_id());
    // Defaults to PDS_REBUILD; a spare that was hot-removed before the swap is expected to stay
    // PDS_MISSING instead.
    EXPECT_EQ(spare->state(), spare_state);
    EXPECT_FALSE(spare->has_flag(PDF_HOTSPARE));
    EXPECT_FALSE(configured_as_spare(spare->guid()));
    // The replaced member leaves the group both in memory and in its config entry, and is marked
    // unconfigured-bad.
    EXPECT_EQ(member->dg_id(), -1);
    EXPECT_EQ(member->state(), PDS_UNCONFIGURED_BAD);
    EXPECT_EQ(entry_of(member->pd_id()).dg_id(), -1);
    // The saved group must name the spare's GUID at the same slot index.
    EXPECT_EQ(config_->message()
                  .dg_map()
                  .at(group.dg_id())
                  .physical_drives_map()
                  .at(static_cast<std::int32_t>(slot)),
              spare->guid());
    EXPECT_TRUE(log_.contains(spdlog::level::info,
                              "DG" + std::to_string(group.dg_id()) + ": replace failed PD" +
                                  std::to_string(member->pd_id()) + " with PD" +
                                  std::to_string(spare->pd_id())));
  }
};

struct PoolRow {
  const char* what;
  std::vector<std::pair<std::int32_t, std::uint64_t>> own;     // pd_id, sectors
  std::vector<std::pair<std::int32_t, std::uint64_t>> global;  // pd_id, sectors
  bool spare_missing;                                          // the spares were removed
  // pd_id of the spare the group should take, or nullopt when no spare qualifies and nothing may
  // change.
  std::optional<std::int32_t> taken;
};

class HotsparePools : public HotspareTest, public ::testing::WithParamInterface<PoolRow> {};

constexpr std::uint64_t kEqual = test::kSectors;
// Eight sectors short of a member's size; every row that uses it for the only candidate expects no
// swap.
constexpr std::uint64_t kSmaller = kEqual - 8;

// Row 3 shows the group's own pool beating a larger global spare. Row 4 shows that a too-small own
// pool does not fall back to an eligible global one. In row 6, PD10 is too small, so PD11 is taken
// over PD12 by GUID, even though PD12 was added first.
INSTANTIATE_TEST_SUITE_P(
    Rows, HotsparePools,
    ::testing::Values(
        PoolRow{"a global spare of the required size", {}, {{10, kEqual}}, false, 10},
        PoolRow{"a global spare one page too small", {}, {{10, kSmaller}}, false, std::nullopt},
        PoolRow{"the group's own pool before the global one",
                {{11, kEqual}},
                {{10, 2 * kEqual}},
                false,
                11},
        PoolRow{"an own pool too small never falls back",
                {{11, kSmaller}},
                {{10, 2 * kEqual}},
                false,
                std::nullopt},
        PoolRow{"a missing spare still marked is taken", {}, {{10, kEqual}}, true, 10},
        PoolRow{"the smallest eligible GUID",
                {},
                {{12, kEqual}, {10, kSmaller}, {11, 2 * kEqual}},
                false,
                11}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST_P(HotsparePools, ADegradedGroupTakesTheSpareItsPoolOffers) {
  const PoolRow& row = GetParam();
  SCOPED_TRACE(row.what);
  auto ds = add_drives(0, 3);
  auto group = add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  // Failing one of three RAID5 members leaves the group degraded, the only state the assertion
  // lets through.
  fail(*ds[1], *group);
  ASSERT_EQ(group->state(), DGS_DEGRADED);
  std::map<std::int32_t, std::shared_ptr<test::WorkerDrive>> spares;
  for (const auto& [id, sectors] : row.own) spares[id] = add_spare(id, {0}, sectors);
  for (const auto& [id, sectors] : row.global) {
    spares[id] = add_spare(id, {kGlobalHotspareGroup}, sectors);
  }
  // The spares are removed after they were registered, so they keep their hotspare registration
  // while their drives are gone.
  if (row.spare_missing) {
    for (const auto& [id, d] : spares) d->hot_removed();
  }
  const auto members_before = member_guids(*group);
  const auto before = epoch();
  // Called once and discarded so that the later checks see only the notices the replace call
  // produces.
  notices();

  const bool replaced = service_->ReplaceFailedPdsWithHotspares();

  // With no eligible spare the call must leave no trace: no member change, no save, no notice and
  // nothing queued.
  if (!row.taken) {
    EXPECT_FALSE(replaced);
    EXPECT_EQ(member_guids(*group), members_before);
    EXPECT_EQ(epoch(), before);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(Access::pending_pd_init(*service_).empty());
    EXPECT_TRUE(Access::release_after_exit(*service_).empty());
    return;
  }
  EXPECT_TRUE(replaced);
  expect_swapped(*group, 1, ds[1], spares.at(*row.taken),
                 row.spare_missing ? PDS_MISSING : PDS_REBUILD);
  // The taken spare is queued for initialisation, and the failed member is queued for release
  // after exit.
  EXPECT_EQ(Access::pending_pd_init(*service_),
            std::vector<PhysicalDrivePtr>({spares.at(*row.taken)}));
  EXPECT_EQ(Access::release_after_exit(*service_), std::vector<PhysicalDrivePtr>({ds[1]}));
  // Exactly one save, followed by one notice that carries every kind.
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(notices(), std::vector<std::vector<int>>({all_kinds()}));
}

TEST_F(HotspareTest, FailedMembersGetSparesInSlotOrderAndSparesGoInGuidOrder) {
  // Each pass restarts the fixture. Slot 3 fails before slot 1, and spare 11 is added before spare
  // 10, so the expected order comes from slot index and GUID, not from call order. With one spare,
  // slot 3 stays a failed member of DG0.
  for (const int spare_count : {1, 2}) {
    SCOPED_TRACE(spare_count);
    TearDown();
    SetUp();
    auto ds = add_drives(0, 5);
    auto group = add_group(0, DGM_RAID6, kRaid6Blocks, ds);
    fail(*ds[3], *group);
    fail(*ds[1], *group);
    ASSERT_EQ(group->state(), DGS_DEGRADED);
    auto later = spare_count == 2 ? add_spare(11, {kGlobalHotspareGroup}) : nullptr;
    auto first = add_spare(10, {kGlobalHotspareGroup});
    const auto before = epoch();

    EXPECT_TRUE(service_->ReplaceFailedPdsWithHotspares());

    expect_swapped(*group, 1, ds[1], first);
    if (later) {
      expect_swapped(*group, 3, ds[3], later);
      EXPECT_EQ(epoch(), before + 2);  // one save per swap
    } else {
      EXPECT_EQ(group->members()[3], ds[3]);
      EXPECT_EQ(ds[3]->dg_id(), 0);
      EXPECT_EQ(epoch(), before + 1);
    }
  }
}

TEST_F(HotspareTest, ARebuildingMemberIsNeverReplaced) {
  auto ds = add_drives(0, 5);
  // Member 1 starts rebuilding. Slot 3 takes spare 10 as the smallest GUID, and spare 11 keeps its
  // hotspare flag.
  auto group = add_group(0, DGM_RAID6, kRaid6Blocks, ds, 0, {1});
  fail(*ds[3], *group);
  add_spare(10, {kGlobalHotspareGroup});
  auto spare = add_spare(11, {kGlobalHotspareGroup});

  EXPECT_TRUE(service_->ReplaceFailedPdsWithHotspares());

  EXPECT_EQ(group->members()[1], ds[1]);
  EXPECT_EQ(ds[1]->state(), PDS_REBUILD);
  EXPECT_EQ(group->members()[3]->pd_id(), 10);
  EXPECT_TRUE(spare->has_flag(PDF_HOTSPARE));
}

TEST_F(HotspareTest, GroupsThatAreNotShortOfAMemberGetNoSpare) {
  // Each row is a state in which no member is failed-and-replaceable: optimal, recovering with a
  // rebuilding member, failed with two of three members lost, or initialising. None may take the
  // spare or save.
  const struct {
    std::int32_t state;
    std::vector<std::size_t> failed;
    std::vector<std::size_t> rebuilding;
    std::uint32_t flags;
  } rows[] = {
      {DGS_OPTIMAL, {}, {}, 0},
      {DGS_RECOVERY, {}, {2}, 0},
      {DGS_FAILED, {0, 2}, {}, 0},
      {DGS_INIT, {}, {}, DGF_INIT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(dg_state_str(row.state));
    TearDown();
    SetUp();
    auto ds = add_drives(0, 3);
    auto group = add_group(0, DGM_RAID5, kRaid5Blocks, ds, row.flags, row.rebuilding);
    for (const std::size_t i : row.failed) fail(*ds[i], *group);
    ASSERT_EQ(group->state(), row.state);
    auto spare = add_spare(10, {kGlobalHotspareGroup});
    const auto before = epoch();

    EXPECT_FALSE(service_->ReplaceFailedPdsWithHotspares());
    EXPECT_TRUE(spare->has_flag(PDF_HOTSPARE));
    EXPECT_EQ(epoch(), before);
  }
}

TEST_F(HotspareTest, SparesThatNameNoDriveOrServeAGroupAreSkipped) {
  auto ds = add_drives(0, 3);
  auto group = add_group(0, DGM_RAID5, kRaid5Blocks, ds);
  fail(*ds[0], *group);
  // Registered, but the service's drive map lost it.
  auto gone = add_spare(7, {kGlobalHotspareGroup});
  // The registration stays in the hotspare list, but the service no longer holds the drive, so the
  // lookup fails and is logged.
  service_->pd_map().erase(gone->guid());
  // Registered, yet already bound to another group.
  auto taken = add_spare(8, {kGlobalHotspareGroup});
  // Already bound to DG1, so it is skipped with an error log rather than moved into DG0.
  taken->bind_dg(1, false);
  auto good = add_spare(10, {kGlobalHotspareGroup});

  EXPECT_TRUE(service_->ReplaceFailedPdsWithHotspares());

  // The two skipped spares sort before PD10 by GUID, so PD10 shows that the search goes on past
  // them.
  expect_swapped(*group, 0, ds[0], good);
  EXPECT_EQ(taken->dg_id(), 1);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "DG0: hotspare guid-07 not found"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "DG0: hotspare PD8 is a member of DG1"));
}

}  // namespace
}  // namespace vorna
