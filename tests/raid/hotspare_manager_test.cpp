/*
 * Tests the hotspare registry against memory drives and the shared configuration message. AddPD
 * puts a drive into per-group pools or the global pool and sets its hotspare flag. PickHotspare
 * fills a set of GUIDs with the drives large enough for a size, taking them from the group's own
 * pool, or from the global pool only when the group has none. GetHotspareDGs does the reverse
 * lookup, from a GUID to its groups. Load reads pools from the message against a map of known
 * drives, and SaveToConfig writes them back, so the fixture fills both the drive map and the
 * message before Load runs.
 */
#include "vornaserver/raid/hotspare_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tests/support/config_fixture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using ::testing::ElementsAre;
using Guids = std::set<std::string>;
using Groups = std::set<std::int32_t>;

// Each test starts with an empty manager. Drives are numbered from 0 in creation order and kept in
// drives_ by GUID, which is the map Load is given.
class Hotspares : public test::ConfigTest {
 protected:
  std::shared_ptr<test::MemoryDrive> drive(const std::string& guid, std::uint64_t sectors) {
    auto d = std::make_shared<test::MemoryDrive>(
        DriveServices{}, test::drive_entry(next_id_, guid, vornapi::PDT_FAKE));
    d->bring_up(next_id_++, sectors);
    drives_[guid] = d;
    return d;
  }
  vornapi::VornaConfig& message() { return VornaConfig::GetInstance()->message(); }
  // The map entry for dg_id is created even when no GUID is given, so a group can be configured
  // with an empty pool.
  void configure(std::int32_t dg_id, std::initializer_list<const char*> guids) {
    auto& entry = (*message().mutable_hotspares())[dg_id];
    for (const char* guid : guids) entry.add_pd_guids(guid);
  }
  static bool is_hotspare(const VornaPhysicalDrive& d) {
    return d.has_flag(vornapi::PDF_HOTSPARE);
  }

  PhysicalDriveMap drives_;
  HotspareManager manager_;

 private:
  std::int32_t next_id_ = 0;
};

TEST_F(Hotspares, GroupPoolIsPickedBySizeAndNeverFallsBackToTheGlobalOne) {
  auto small = drive("b-small", 1000);
  auto large = drive("a-large", 3000);
  auto global = drive("g", 9000);
  manager_.AddPD(small, {0});
  manager_.AddPD(large, {0});
  manager_.AddPD(global, {kGlobalHotspareGroup});
  EXPECT_TRUE(is_hotspare(*small) && is_hotspare(*large) && is_hotspare(*global));

  // The stale entry shows that the output set is replaced, not added to. A size of 2000 excludes
  // the 1000-sector drive. A size of 1000 admits both drives of group 0. A size of 4000 admits
  // neither, and it still fails because group 0 has a pool of its own, even though the global
  // 9000-sector drive would fit.
  Guids picked{"stale"};
  EXPECT_EQ(manager_.PickHotspare(0, 2000, picked), 0);
  EXPECT_EQ(picked, (Guids{"a-large"}));
  EXPECT_EQ(manager_.PickHotspare(0, 1000, picked), 0);
  EXPECT_EQ(picked, (Guids{"a-large", "b-small"}));
  EXPECT_EQ(manager_.PickHotspare(0, 4000, picked), -os::kENOENT);
  EXPECT_TRUE(picked.empty());

  // A group without its own pool takes from the global one.
  EXPECT_EQ(manager_.PickHotspare(1, 4000, picked), 0);
  EXPECT_EQ(picked, (Guids{"g"}));
  // A drive whose mark was taken away behind the registry's back is not offered.
  global->clear_flags(vornapi::PDF_HOTSPARE);
  EXPECT_EQ(manager_.PickHotspare(1, 0, picked), -os::kENOENT);

  Groups dgs;
  // The registry still lists g under the global group after its flag was cleared, so the lookup
  // goes by the registry and not by the drive's flag.
  EXPECT_EQ(manager_.GetHotspareDGs("g", dgs), 0);
  EXPECT_EQ(dgs, (Groups{kGlobalHotspareGroup}));
  EXPECT_EQ(manager_.GetHotspareDGs("nope", dgs), -os::kENOENT);
}

TEST_F(Hotspares, WithoutAnyPoolNothingIsPicked) {
  Guids picked;
  EXPECT_EQ(manager_.PickHotspare(0, 0, picked), -os::kENOENT);
}

TEST_F(Hotspares, RemovingGroupsAndDrivesKeepsTheMapsInStep) {
  auto shared = drive("s", 100);
  auto single = drive("t", 100);
  manager_.AddPD(shared, {0, 1});
  manager_.AddPD(single, {0});

  // Removing group 0 drops it from every drive's set of groups. t belonged only to group 0, so it
  // loses both its flag and its entry. s keeps its flag through group 1.
  manager_.RemoveDG(0);
  EXPECT_TRUE(is_hotspare(*shared));
  EXPECT_FALSE(is_hotspare(*single));
  Groups dgs;
  EXPECT_EQ(manager_.GetHotspareDGs("s", dgs), 0);
  EXPECT_EQ(dgs, (Groups{1}));
  EXPECT_EQ(manager_.GetHotspareDGs("t", dgs), -os::kENOENT);

  manager_.RemoveDG(1);
  EXPECT_FALSE(is_hotspare(*shared));
  EXPECT_EQ(manager_.GetHotspareDGs("s", dgs), -os::kENOENT);

  // RemovePD drops a drive from all its groups at once and clears its flag. An unknown GUID leaves
  // everything as it was.
  manager_.AddPD(shared, {2, kGlobalHotspareGroup});
  manager_.RemovePD("s");
  manager_.RemovePD("unknown");
  EXPECT_FALSE(is_hotspare(*shared));
  Guids picked;
  EXPECT_EQ(manager_.PickHotspare(2, 0, picked), -os::kENOENT);
}

TEST_F(Hotspares, LoadSkipsUnknownDrivesAndSavesTheSameEntriesBack) {
  auto first = drive("pd-a", 100);
  auto second = drive("pd-b", 100);
  // pd-b is in both the global pool and group 0. absent names no drive in drives_. Group 2 gets an
  // entry with no GUIDs.
  configure(kGlobalHotspareGroup, {"pd-b"});
  configure(0, {"pd-b", "pd-a", "absent"});
  configure(2, {});
  manager_.Load(drives_);
  EXPECT_TRUE(is_hotspare(*first) && is_hotspare(*second));

  // An empty pool of its own sends group 2 to the global pool.
  Guids picked;
  EXPECT_EQ(manager_.PickHotspare(2, 0, picked), 0);
  EXPECT_EQ(picked, (Guids{"pd-b"}));
  // The absent drive is neither registered nor offered.
  EXPECT_EQ(manager_.PickHotspare(0, 0, picked), 0);
  EXPECT_EQ(picked, (Guids{"pd-a", "pd-b"}));
  Groups dgs;
  EXPECT_EQ(manager_.GetHotspareDGs("absent", dgs), -os::kENOENT);
  EXPECT_EQ(manager_.GetHotspareDGs("pd-b", dgs), 0);
  EXPECT_EQ(dgs, (Groups{kGlobalHotspareGroup, 0}));

  // The message is cleared first, so everything saved comes from the manager's own state. This
  // includes the empty entry for group 2. The unknown drive is dropped, and the GUIDs come back
  // sorted, pd-a before pd-b, not in their configured order.
  message().mutable_hotspares()->clear();
  manager_.SaveToConfig();
  const auto& saved = message().hotspares();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_THAT(saved.at(kGlobalHotspareGroup).pd_guids(), ElementsAre("pd-b"));
  EXPECT_THAT(saved.at(0).pd_guids(), ElementsAre("pd-a", "pd-b"));
  EXPECT_TRUE(saved.at(2).pd_guids().empty());
}

}  // namespace
}  // namespace vorna
