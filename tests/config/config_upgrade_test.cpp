/*
 * Tests how VornaConfig loads and upgrades stored configurations. Older formats are written with
 * put_message and loaded through GetInstance. The result is compared field by field with the
 * format 4 layout, and it must also be what is stored back. Inconsistent tables make the load fail
 * and leave the file's bytes alone. UpgradeRunningVersion then marks redundant groups dirty for
 * configurations from older running versions, asking a presence callback about each member. The
 * last case has the load answer that from the simulated host's NVMe controllers.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"

namespace vorna {
namespace {

using test::LogCapture;

// A small configuration as a release of format `version` wrote it: two
// drives in the legacy tables, a RAID5 group with virtual drives of 10, 20
// and 30 blocks, a RAID1 group still initialising.
vornapi::VornaConfig legacy_fixture(std::uint32_t version) {
  vornapi::VornaConfig m;
  m.set_config_ver(version);
  // Epoch 20 lets the tests see a single save as epoch 21.
  m.set_config_epoch(20);
  m.set_uuid_low(0x2000000000000011);
  m.set_uuid_high(0x2000000000000022);
  m.set_vorna_ver(0x102000600A4);
  // Drives are added as 1, then 0; the identifier check below still expects drive 0's uuid to be
  // below drive 1's.
  for (int id : {1, 0}) {
    const std::string guid = "nqn.legacy" + std::to_string(id);
    (*m.mutable_pd_id_map())[id] = guid;
    auto& d = (*m.mutable_pd_map())[guid];
    d.set_pd_id(id);
    d.set_dg_id(0);
    d.set_flags(vornapi::PDF_USED);
    // Type SCSI and timeout 5 differ from what the upgrade writes into pd_map_v3, so the rewritten
    // values show.
    d.set_timeout_ms(5);
    d.set_pd_type(vornapi::PDT_SCSI);
  }
  auto& raid5 = (*m.mutable_dg_map())[0];
  raid5.set_dg_id(0);
  raid5.set_mode(vornapi::DGM_RAID5);
  raid5.set_flags(vornapi::DGF_SKIP_HEAD_STRIPE);
  const std::uint64_t sizes[] = {10, 20, 30};
  for (int vd = 0; vd < 3; ++vd) {
    auto& v = (*raid5.mutable_virtual_drives_map())[vd];
    v.set_vd_id(vd);
    v.set_block_num(sizes[vd]);
    // Offset 999 and cache id 5 survive in formats that already carry them and are replaced in
    // older ones; the checks below tell the two apart.
    v.set_block_offset(999);
    v.set_cache_dg_vd_id(5);
  }
  auto& raid1 = (*m.mutable_dg_map())[1];
  raid1.set_dg_id(1);
  raid1.set_mode(vornapi::DGM_RAID1);
  raid1.set_flags(vornapi::DGF_INIT);
  raid1.set_sync_pos(64);
  return m;
}

class ConfigUpgrade : public test::ConfigTest {};

TEST_F(ConfigUpgrade, EachOlderFormatReachesTheCurrentOne) {
  // Formats 0 to 3 are each loaded from scratch; release_instance at the end lets the next round
  // read the file anew.
  for (std::uint32_t version = 0; version < 4; ++version) {
    SCOPED_TRACE(version);
    put_message(legacy_fixture(version));
    LogCapture log;
    auto config = VornaConfig::GetInstance();
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             "Detected config of previous version; upgrade config..."));
    EXPECT_TRUE(log.contains(spdlog::level::info, "VORNA config upgrade done"));
    const auto& m = config->message();
    EXPECT_EQ(m.config_ver(), 4u);
    EXPECT_EQ(m.config_epoch(), 21u) << "saved once";

    const auto& vds = m.dg_map().at(0).virtual_drives_map();
    // Format 0 lays virtual drives end to end: the offsets are running sums of the sizes 10, 20
    // and 30, giving 0, 10 and 30.
    const std::uint64_t offsets[] = {0, 10, 30};
    for (int vd = 0; vd < 3; ++vd) {
      EXPECT_EQ(vds.at(vd).block_offset(), version == 0 ? offsets[vd] : 999u);
      EXPECT_EQ(vds.at(vd).cache_dg_vd_id(), version < 2 ? -1 : 5);
    }
    EXPECT_EQ(m.uuid_low() != 0x2000000000000011, version < 2) << "renewed below format 2";

    if (version < 3) {
      ASSERT_EQ(m.pd_map_v3().size(), 2u);
      for (int id : {0, 1}) {
        const auto& d = m.pd_map_v3().at(id);
        EXPECT_EQ(d.guid(), "nqn.legacy" + std::to_string(id));
        // Rebuilt drives take the legacy flags plus PDF_NO_METADATA and become PCI NVMe with a
        // 120000 ms timeout. They keep their group.
        EXPECT_EQ(d.flags(), vornapi::PDF_USED | vornapi::PDF_NO_METADATA);
        EXPECT_EQ(d.pd_type(), vornapi::PDT_NVME_PCI);
        EXPECT_EQ(d.timeout_ms(), 120000u);
        EXPECT_EQ(d.dg_id(), 0);
      }
      // The RAID5 group, without DGF_INIT, gets the default init type; the RAID1 group, with
      // DGF_INIT, gets background.
      EXPECT_EQ(m.dg_map().at(0).init_type(), vornapi::DGIT_DEFAULT);
      EXPECT_EQ(m.dg_map().at(1).init_type(), vornapi::DGIT_BACKGROUND);
    } else {
      // A format 3 configuration gets no pd_map_v3 built from the legacy tables.
      EXPECT_TRUE(m.pd_map_v3().empty());
    }
    EXPECT_EQ(m.pd_map().size(), 2u) << "legacy tables stay";
    EXPECT_EQ(m.pd_id_map().size(), 2u);

    // New identifiers of the right kind, increasing in the order drives,
    // then each group followed by its virtual drives.
    std::vector<std::uint64_t> ids;
    for (int id : {0, 1}) {
      if (m.pd_map_v3().contains(id)) ids.push_back(m.pd_map_v3().at(id).uuid());
    }
    for (int dg : {0, 1}) {
      ids.push_back(m.dg_map().at(dg).uuid());
      for (int vd = 0; vd < static_cast<int>(m.dg_map().at(dg).virtual_drives_map().size()); ++vd) {
        ids.push_back(m.dg_map().at(dg).virtual_drives_map().at(vd).uuid());
      }
    }
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    // The low six bits give the object kind: 1 for a drive group, 2 for a virtual drive.
    EXPECT_EQ(m.dg_map().at(0).uuid() & 0x3F, 1u);
    EXPECT_EQ(vds.at(2).uuid() & 0x3F, 2u);

    const auto stored = stored_message();
    EXPECT_EQ(stored.config_ver(), 4u);
    // The saved file holds exactly the upgraded message.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored, m));
    release_instance();
  }
}

TEST_F(ConfigUpgrade, InconsistentTablesAreRefusedUntouched) {
  // Two loads must be refused: format 0 with virtual drive 1 missing, and format 2 with a
  // pd_id_map entry whose GUID has no pd_map entry.
  auto gap = legacy_fixture(0);
  (*gap.mutable_dg_map())[0].mutable_virtual_drives_map()->erase(1);
  auto orphan = legacy_fixture(2);
  (*orphan.mutable_pd_id_map())[7] = "nqn.nowhere";

  for (const auto& m : {gap, orphan}) {
    put_message(m);
    const std::string before = file_bytes();
    LogCapture log;
    // The load returns null, logs which upgrade failed and writes nothing.
    EXPECT_EQ(VornaConfig::GetInstance(), nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             fmt::format("Failed to upgrade config from version {} to 4",
                                         m.config_ver())));
    EXPECT_EQ(file_bytes(), before);
  }
}

// Releases up to 1.2.2 left groups whose redundancy the next start must check.
TEST_F(ConfigUpgrade, RunningVersionFixupsMarkGroupsForResync) {
  struct Case {
    const char* name;
    vornapi::DriveGroupMode mode;
    std::uint32_t flags;
    std::uint32_t member_flags;
    bool present;
    std::uint32_t want_flags;
    std::uint64_t want_sync_pos;
  };
  // Member 0 has no flags and member 1 has member_flags. Only a redundant group with none of the
  // listed group flags, and no failed, disabled, degraded or absent member, ends up DGF_DIRTY.
  constexpr std::uint32_t D = vornapi::DGF_DIRTY;
  const Case cases[] = {
      {"healthy members", vornapi::DGM_RAID5, 0, vornapi::PDF_USED, true, D, 50},
      {"raid0", vornapi::DGM_RAID0, 0, 0, true, 0, 50},
      {"inconsistent", vornapi::DGM_RAID1, vornapi::DGF_INCONSISTENT, 0, true,
       vornapi::DGF_INCONSISTENT, 50},
      {"rescue", vornapi::DGM_RAID1, vornapi::DGF_RESCUE, 0, true, vornapi::DGF_RESCUE, 50},
      {"zero init", vornapi::DGM_RAID6, vornapi::DGF_ZERO_INIT, 0, true, vornapi::DGF_ZERO_INIT,
       50},
      {"initialising", vornapi::DGM_RAID5, vornapi::DGF_INIT, 0, true, vornapi::DGF_INIT, 0},
      {"resyncing", vornapi::DGM_RAID10, vornapi::DGF_RESYNC, 0, true, vornapi::DGF_RESYNC, 0},
      {"failed member", vornapi::DGM_RAID5, 0, vornapi::PDF_ERROR, true, 0, 50},
      {"disabled member", vornapi::DGM_RAID5, 0, vornapi::PDF_DISABLED, true, 0, 50},
      {"degraded member", vornapi::DGM_RAID5, 0, vornapi::PDF_DEGRADED, true, 0, 50},
      {"absent member", vornapi::DGM_RAID5, 0, 0, false, 0, 50},
  };
  for (const auto& c : cases) {
    VornaConfig config;
    auto& m = config.message();
    // This version lies below 0x10200030000, the value at which the next case shows the fixups
    // stop.
    m.set_vorna_ver(0x1020002FFFF);
    auto& g = (*m.mutable_dg_map())[0];
    g.set_mode(c.mode);
    g.set_flags(c.flags);
    g.set_sync_pos(50);
    for (int i : {0, 1}) {
      const std::string guid = "nqn.m" + std::to_string(i);
      (*g.mutable_physical_drives_map())[i] = guid;
      (*m.mutable_pd_map())[guid].set_flags(i == 1 ? c.member_flags : 0);
    }
    std::vector<std::string> asked;
    LogCapture log;
    EXPECT_TRUE(config.UpgradeRunningVersion([&](const std::string& nqn) {
      asked.push_back(nqn);
      // The callback reports nqn.m1 absent only in the absent-member case.
      return c.present || nqn != "nqn.m1";
    }));
    EXPECT_EQ(g.flags(), c.want_flags) << c.name;
    // sync_pos drops to 0 only for groups already initialising or resyncing; the others keep 50.
    EXPECT_EQ(g.sync_pos(), c.want_sync_pos) << c.name;
    if (!c.present) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, "Not found guid: nqn.m1"));
    }
    if (c.want_flags == D) {
      // Both members of a marked group were asked about, in member order.
      EXPECT_EQ(asked, (std::vector<std::string>{"nqn.m0", "nqn.m1"}));
    }
  }
}

TEST_F(ConfigUpgrade, RunningVersionFixupsStopAfter122AndSkipUnknownMembers) {
  VornaConfig config;
  auto& m = config.message();
  auto& empty = (*m.mutable_dg_map())[0];
  empty.set_mode(vornapi::DGM_RAID1);
  auto& unknown = (*m.mutable_dg_map())[1];
  unknown.set_mode(vornapi::DGM_RAID1);
  (*unknown.mutable_physical_drives_map())[0] = "nqn.unlisted";
  const auto always = [](const std::string&) { return true; };

  m.set_vorna_ver(0x10200030000);  // 1.2.3 build 0
  // At this running version the fixups leave the groups alone.
  EXPECT_TRUE(config.UpgradeRunningVersion(always));
  EXPECT_EQ(empty.flags(), 0u);

  m.set_vorna_ver(0);
  // Version 0 lies below the cut-off, so the fixups run on the same groups.
  EXPECT_TRUE(config.UpgradeRunningVersion(always));
  EXPECT_EQ(empty.flags(), vornapi::DGF_DIRTY) << "a group without members passes";
  EXPECT_EQ(unknown.flags(), 0u) << "a member the legacy table lacks is not guessed at";
  EXPECT_FALSE(m.pd_map().contains("nqn.unlisted")) << "lookups create no entries";
}

// The load asks the host's NVMe inventory, the product driver first, for the
// members of a group it would mark.
TEST_F(ConfigUpgrade, LoadLooksMembersUpAmongTheHostsControllers) {
  // Only this GUID is among the simulated host's NVMe controllers; group 1's member is not.
  const std::string present = "nqn.2023-06.dev.vornasim:nvme:VSN0000000000000001";
  vornapi::VornaConfig m;
  // Already format 4, so only the running-version fixups change anything on load.
  m.set_config_ver(4);
  m.set_uuid_low(1);
  m.set_vorna_ver(0x10200020007);  // 1.2.2
  for (int dg : {0, 1}) {
    auto& g = (*m.mutable_dg_map())[dg];
    g.set_mode(vornapi::DGM_RAID1);
    const std::string guid = dg == 0 ? present : "nqn.2023-06.dev.vornasim:nvme:unplugged";
    (*g.mutable_physical_drives_map())[0] = guid;
    (*m.mutable_pd_map())[guid].set_flags(vornapi::PDF_USED);
  }
  put_message(m);

  LogCapture log;
  auto config = VornaConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->message().dg_map().at(0).flags(), vornapi::DGF_DIRTY);
  EXPECT_EQ(config->message().dg_map().at(1).flags(), 0u);
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Not found guid: nqn.2023-06.dev.vornasim:nvme:unplugged"));
  EXPECT_EQ(stored_message().dg_map().at(0).flags(), vornapi::DGF_DIRTY);
  // The load saves the marked group and records the running version in the stored file.
  EXPECT_EQ(stored_message().vorna_ver(), kRunningVersion);
}

}  // namespace
}  // namespace vorna
