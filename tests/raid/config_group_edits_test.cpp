// The configuration edits that read live groups and virtual drives, and a
// group with its drives written through the store and read back by a fresh one.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "tests/raid/group_drives.h"
#include "tests/support/config_fixture.h"
#include "vornaserver/config/object_uuid.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/raid/vd_identity.h"
#include "vornaserver/raid/vorna_drive_group.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's names read best bare
using test::GroupDrive;

// Each drive is an NVMe PCI member flagged as used and brought up with the given sector count; a
// rotating drive is what pushes the group's rebuild speed down to low in the test below.
std::shared_ptr<GroupDrive> sized_drive(std::int32_t pd_id, std::uint64_t sectors,
                                        bool rotational = false) {
  auto d = test::group_drive(pd_id, PDT_NVME_PCI, PDF_USED);
  d->bring_up(pd_id, sectors);
  d->rotational = rotational;
  return d;
}

// Drive ids follow list positions, so the first size goes to drive 0, the next to drive 1, and so
// on.
std::vector<PhysicalDrivePtr> sized(const std::vector<std::uint64_t>& sectors) {
  std::vector<PhysicalDrivePtr> out;
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    out.push_back(sized_drive(static_cast<std::int32_t>(i), sectors[i]));
  }
  return out;
}

class GroupEdits : public test::ConfigTest {};

TEST_F(GroupEdits, NewGroupsAreSizedFromTheirSmallestMember) {
  struct Case {
    DriveGroupMode mode;
    DriveGroupInitType init;
    std::vector<std::uint64_t> sectors;
    std::uint64_t blocks;
    std::uint32_t flags;
    std::uint64_t sync;
  };
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  // The expected block counts fit one eighth of the smallest member per data drive. RAID5 over
  // 1000000, 1000008 and 1000016 sectors gives 1000000 / 8 × 2 = 250000. RAID6 over a smallest of
  // 800 gives 100 × 2 = 200. RAID0 over three drives gives 125000 × 3 = 375000.
  const Case cases[] = {
      {DGM_RAID5, DGIT_DEFAULT, {1000008, 1000000, 1000016}, 250000, 0x10002, 0},
      {DGM_RAID5, DGIT_FORCE_CLEAN, {1000008, 1000000, 1000016}, 250000, 0x10000, kAll},
      {DGM_RAID10, DGIT_DEFAULT, {1000000, 1000008}, 125000, 0x10002, 0},
      {DGM_RAID1, DGIT_BACKGROUND, {1000008, 1000000}, 125000, 0x10002, 0},
      {DGM_RAID0, DGIT_DEFAULT, {1000000, 1000008, 1000016}, 375000, 0x10000, kAll},
      {DGM_RAID6, DGIT_FOREGROUND, {800, 1600, 1600, 1600}, 200, 0x10002, 0},
  };
  // A fresh configuration for each case, so ids and maps never carry over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " init " << c.init);
    VornaConfig config;
    auto& g = config.AddDriveGroup(c.mode, c.init, sized(c.sectors));
    EXPECT_EQ(g.block_num(), c.blocks);
    EXPECT_EQ(g.flags(), c.flags);
    EXPECT_EQ(g.sync_pos(), c.sync);
    EXPECT_EQ(g.rebuild_speed(), RBS_HIGH);
    EXPECT_EQ(g.init_type(), c.init);
    // The low six bits of the uuid hold the object kind.
    EXPECT_EQ(g.uuid() & 0x3F, kObjectDriveGroup);
    EXPECT_EQ(g.physical_drives_map().size(), c.sectors.size());
  }
}

TEST_F(GroupEdits, IdsAreTheLowestFreeAndSpinningMembersSlowTheRebuild) {
  VornaConfig config;
  (*config.message().mutable_dg_map())[0].set_dg_id(0);
  (*config.message().mutable_dg_map())[2].set_dg_id(2);
  std::vector<PhysicalDrivePtr> members{sized_drive(0, 1 << 20), sized_drive(1, 1 << 20, true)};
  auto& g = config.AddDriveGroup(DGM_RAID1, DGIT_DEFAULT, members);
  EXPECT_EQ(g.dg_id(), 1);
  // One rotating member is enough to make the rebuild speed low.
  EXPECT_EQ(g.rebuild_speed(), RBS_LOW);
  EXPECT_EQ(g.physical_drives_map().at(0), "guid-0");
  EXPECT_EQ(g.physical_drives_map().at(1), "guid-1");

  // AddVirtualDrive reads from a live group, so one is built here with id 1 to match the entry
  // just added.
  const auto group = VornaDriveGroup::Create(1, DGM_RAID1, 1000, members, nullptr, nullptr, 0, 1,
                                             0, DGIT_BACKGROUND, RBS_LOW);
  auto& vds = *g.mutable_virtual_drives_map();
  vds[0].set_vd_id(0);
  // Drive ids 0 and 2 are already taken in the entry's map, so the new drive must get 1.
  vds[2].set_vd_id(2);
  auto& vd = config.AddVirtualDrive(group, 77, 500);
  EXPECT_EQ(vd.vd_id(), 1);
  EXPECT_EQ(vd.dg_id(), 1);
  EXPECT_EQ(vd.block_offset(), 77u);
  EXPECT_EQ(vd.block_num(), 500u);
  // A value of -1 means the drive has no cache drive; compare vd1 after the reload.
  EXPECT_EQ(vd.cache_dg_vd_id(), -1);
  EXPECT_EQ(vd.uuid() & 0x3F, kObjectVirtualDrive);
  EXPECT_EQ(vd.serial(), group->BuildVDNqnSuffix(1, 500));
  EXPECT_EQ(vd.model(), "SER0001");
  EXPECT_EQ(vd.fw_rev(), "0.01");
  // The NQN is the fixed prefix followed by the model and then the serial.
  EXPECT_EQ(vd.nqn(), std::string(kVdNqnPrefix) + "SER0001" + vd.serial());
}

TEST_F(GroupEdits, AGroupWithItsDrivesComesBackFromAFreshStore) {
  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  std::vector<PhysicalDrivePtr> members;
  for (std::int32_t i = 0; i < 3; ++i) {
    auto d = sized_drive(i, 1 << 20);
    // Each drive gets its own id in the store, equal to its loop index here.
    ASSERT_EQ(config->AddPhysicalDrive(d->guid(), PDT_NVME_PCI, 0, i, 30000, 0, 0), i);
    members.push_back(d);
  }
  // The members in an order other than their ids.
  std::swap(members[0], members[2]);
  auto& entry = config->AddDriveGroup(DGM_RAID5, DGIT_FORCE_CLEAN, members);
  // The live group is built from the stored entry's own fields, so what it writes back is
  // comparable with the entry.
  const auto group = VornaDriveGroup::Create(
      entry.dg_id(), entry.mode(), entry.block_num(), members, nullptr, nullptr, entry.flags(),
      entry.uuid(), entry.sync_pos(), entry.init_type(), entry.rebuild_speed());
  // Binding ties each member to the group, which later shows in its pd_map_v3 entry as dg_id 0.
  for (const auto& m : members) m->bind_dg(group->dg_id(), false);
  config->UpdateDriveGroup(group);

  std::vector<VornaVirtualDrive*> vds;
  for (std::uint64_t blocks : {1000u, 2000u}) {
    // Passing the group's used block count as the offset stacks the drives. The first lands at 2
    // and the second at 2 + 1000 = 1002, as the reloaded offsets confirm.
    auto& vd_entry = config->AddVirtualDrive(group, group->used_block_num(), blocks);
    vds.push_back(group->CreateVD(vd_entry));
    ASSERT_NE(vds.back(), nullptr);
  }
  // Only the drive that has a cache records a cache id, so vd0 saves 1 while vd1 saves -1.
  vds[0]->set_cache_vd(vds[1]);
  vds[1]->set_backend_vd(vds[0]);
  vds[1]->set_exported(1);
  for (auto* vd : vds) config->UpdateVirtualDrive(*vd);
  // The entry is copied by value because release_instance below drops the configuration object it
  // lives in.
  const vornapi::DriveGroupConfig saved = config->message().dg_map().at(0);
  ASSERT_EQ(config->Save(nullptr), 0);

  // Dropping the instance makes the next GetInstance read the saved store rather than reuse
  // memory.
  release_instance();
  config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  const auto& loaded = config->message().dg_map().at(0);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded, saved));
  EXPECT_EQ(loaded.dg_id(), 0);
  EXPECT_EQ(loaded.uuid(), group->uuid());
  EXPECT_EQ(loaded.flags(), group->flags());
  EXPECT_EQ(loaded.flags() & DGF_SKIP_HEAD_STRIPE, static_cast<std::uint32_t>(DGF_SKIP_HEAD_STRIPE));
  EXPECT_EQ(loaded.sync_pos(), kSyncComplete);
  // Slots follow the order of the member list after the swap, not the drive ids, so slot 0 holds
  // guid-2.
  EXPECT_EQ(loaded.physical_drives_map().at(0), "guid-2");
  EXPECT_EQ(loaded.physical_drives_map().at(1), "guid-1");
  EXPECT_EQ(loaded.physical_drives_map().at(2), "guid-0");
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(config->message().pd_map_v3().at(i).dg_id(), 0) << i;
    EXPECT_EQ(config->message().pd_map_v3().at(i).flags(), static_cast<std::uint32_t>(PDF_USED));
  }
  const auto& vd0 = loaded.virtual_drives_map().at(0);
  const auto& vd1 = loaded.virtual_drives_map().at(1);
  EXPECT_EQ(vd0.uuid(), vds[0]->uuid());
  EXPECT_EQ(vd0.block_offset(), 2u);
  EXPECT_EQ(vd0.block_num(), 1000u);
  EXPECT_EQ(vd0.cache_dg_vd_id(), 1);  // group 0, drive 1
  EXPECT_FALSE(vd0.exported());
  EXPECT_EQ(vd1.block_offset(), 1002u);
  EXPECT_EQ(vd1.block_num(), 2000u);
  EXPECT_EQ(vd1.cache_dg_vd_id(), -1);
  EXPECT_TRUE(vd1.exported());
  EXPECT_EQ(vd1.nqn(), vds[1]->nqn());

  // The loaded entries rebuild the same group and stack.
  const auto restored = VornaDriveGroup::Create(
      loaded.dg_id(), loaded.mode(), loaded.block_num(), members, nullptr, nullptr,
      loaded.flags(), loaded.uuid(), loaded.sync_pos(), loaded.init_type(),
      loaded.rebuild_speed());
  // The configuration's map has no order of its own; drives stack in id order.
  const std::map<std::int32_t, vornapi::VirtualDriveConfig> in_order(
      loaded.virtual_drives_map().begin(), loaded.virtual_drives_map().end());
  // Creating the drives in id order repeats the original stacking, so the used block counts must
  // match.
  for (const auto& [id, vd] : in_order) {
    EXPECT_NE(restored->CreateVD(vd), nullptr) << id;
  }
  EXPECT_EQ(restored->used_block_num(), group->used_block_num());
  EXPECT_EQ(restored->last_vd_id(), 1);
}

}  // namespace
}  // namespace vorna
