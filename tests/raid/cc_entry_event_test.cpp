// How one entry of the GPU's consistency-check list becomes an event: the
// code, and the group and virtual-drive positions it names.
#include "vornaserver/raid/cc_entry_event.h"

#include <gtest/gtest.h>

#include "tests/raid/cc_groups.h"
#include "vornaserver/events/event_codes.h"
#include "vornaserver/gpu/shared/cc_events.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's mode names read best bare
using namespace event_code;  // NOLINT

// Uses CcGroupsTest unchanged. Each case builds its own groups and virtual drives.
class CcEntryEventTest : public test::CcGroupsTest {};

TEST_F(CcEntryEventTest, MirroredGroupsNameABlock) {
  // vd 0 holds blocks 0–4095 and vd 5 holds 4096–6095. Past 6095 no drive covers the group.
  const auto g = group(2, DGM_RAID1, 2);
  ASSERT_NE(add_vd(*g, 0, 4096), nullptr);
  ASSERT_NE(add_vd(*g, 5, 2000), nullptr);  // blocks 4096 to 6095
  struct Case {
    const char* what;
    std::uint64_t entry;
    CcEntryEvent want;
  };
  // Entry 5000 lies in vd 5 at 5000−4096 = 904. Entry 17 lies in vd 0 at 17. Entry 6096 is one
  // past vd 5's end, so only group keys appear. FORCE_RESYNCED maps to the same Fixed code as
  // REPAIRED.
  const Case cases[] = {
      {"found in a virtual drive", cc_event_entry(CCE_FOUND_INCONSISTENT, 5000),
       {kVd12xInconsistFound, {{"dg_id", "2"}, {"dg_offset", "5000"}, {"vd_id", "5"}, {"vd_offset", "904"}}}},
      {"repaired at a drive's first block", cc_event_entry(CCE_REPAIRED, 4096),
       {kVd12xInconsistFixed, {{"dg_id", "2"}, {"dg_offset", "4096"}, {"vd_id", "5"}, {"vd_offset", "0"}}}},
      {"resynced counts as fixed", cc_event_entry(CCE_FORCE_RESYNCED, 17),
       {kVd12xInconsistFixed, {{"dg_id", "2"}, {"dg_offset", "17"}, {"vd_id", "0"}, {"vd_offset", "17"}}}},
      {"found outside every drive", cc_event_entry(CCE_FOUND_INCONSISTENT, 6096),
       {kDg12xInconsistFound, {{"dg_id", "2"}, {"dg_offset", "6096"}}}},
      {"fixed outside every drive", cc_event_entry(CCE_REPAIRED, 60000),
       {kDg12xInconsistFixed, {{"dg_id", "2"}, {"dg_offset", "60000"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CcEntryEvent got = cc_entry_event(*g, c.entry);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.keys, c.want.keys);
  }
}

TEST_F(CcEntryEventTest, ParityGroupsNameAStripeOfDataBlocks) {
  // With four data drives, an entry names the stripe of blocks entry×4 to entry×4+3. For entry 10
  // that is 40~43, and since vd 1 starts at block 8 its offsets are 32~35.
  const auto g = group(1, DGM_RAID5, 5);  // four data drives
  ASSERT_EQ(g->DataDriveCount(), 4);
  ASSERT_NE(add_vd(*g, 0, 8), nullptr);
  ASSERT_NE(add_vd(*g, 1, 800), nullptr);  // blocks 8 to 807

  CcEntryEvent got = cc_entry_event(*g, cc_event_entry(CCE_REPAIRED, 10));
  EXPECT_EQ(got.code, kVd12xInconsistFixed);
  EXPECT_EQ(got.keys, (EventKeys{{"dg_id", "1"}, {"dg_offset", "40~43"}, {"vd_id", "1"},
                                 {"vd_offset", "32~35"}}));

  // A stripe belongs to the drive of its first block.
  got = cc_entry_event(*g, cc_event_entry(CCE_FOUND_INCONSISTENT, 201));
  EXPECT_EQ(got.code, kVd12xInconsistFound);
  EXPECT_EQ(got.keys.at("dg_offset"), "804~807");
  EXPECT_EQ(got.keys.at("vd_offset"), "796~799");
  got = cc_entry_event(*g, cc_event_entry(CCE_FOUND_INCONSISTENT, 202));
  EXPECT_EQ(got.code, kDg12xInconsistFound);
  EXPECT_EQ(got.keys, (EventKeys{{"dg_id", "1"}, {"dg_offset", "808~811"}}));

  const auto raid6 = group(3, DGM_RAID6, 5);  // three data drives
  // Three data drives make entry 32 cover 96~98. This group has no virtual drives, so the
  // group-level Fixed code comes out.
  got = cc_entry_event(*raid6, cc_event_entry(CCE_FORCE_RESYNCED, 32));
  EXPECT_EQ(got.code, kDg12xInconsistFixed);
  EXPECT_EQ(got.keys.at("dg_offset"), "96~98");
}

TEST_F(CcEntryEventTest, RaisingRecordsTheEvent) {
  const auto g = group(0, DGM_RAID10, 4);
  // vd 3 covers blocks 0–99, so entry 99 is its last block. The RAID10 group names a single block,
  // the same way the mirrored groups do.
  ASSERT_NE(add_vd(*g, 3, 100), nullptr);
  // Drains events recorded earlier, so the next call returns only what RaiseCCEntryEvent adds.
  new_events();
  RaiseCCEntryEvent(*g, cc_event_entry(CCE_FOUND_INCONSISTENT, 99));
  const auto events = new_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kVd12xInconsistFound);
  EXPECT_EQ(events[0].second, (EventKeys{{"dg_id", "0"}, {"dg_offset", "99"}, {"vd_id", "3"},
                                         {"vd_offset", "99"}}));
}

}  // namespace
}  // namespace vorna
