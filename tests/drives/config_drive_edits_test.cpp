// The configuration edits that read a live drive: its entry follows the
// drive, and no entry is ever made for a drive the configuration lacks.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_drives.h"
#include "vornaserver/config/vorna_config.h"

namespace vorna {
namespace {

TEST(ConfigDriveEdits, EntryFollowsTheDrive) {
  VornaConfig config;
  auto entry = test::drive_entry(3, "nqn.three", vornapi::PDT_NVME_PCI);
  entry.set_dg_id(1);
  entry.set_rebuild_pos(77);
  entry.set_timeout_ms(9000);
  (*config.message().mutable_pd_map_v3())[3] = entry;

  auto changed = entry;
  changed.set_dg_id(2);
  changed.set_flags(0x10);
  changed.set_rebuild_pos(4096);
  changed.set_timeout_ms(30000);
  auto drive = std::make_shared<test::MemoryDrive>(DriveServices{}, changed);
  drive->set_flags(0x4);
  config.UpdatePhysicalDrive(drive);

  const auto& stored = config.message().pd_map_v3().at(3);
  EXPECT_EQ(stored.dg_id(), 2);
  EXPECT_EQ(stored.flags(), drive->flags());
  EXPECT_EQ(stored.rebuild_pos(), 4096u);
  EXPECT_EQ(stored.timeout_ms(), 30000u);
  EXPECT_EQ(stored.guid(), "nqn.three");  // what the drive does not carry stays

  // The slot of a drive whose slot is unknown keeps all ones in both halves.
  config.SetBackupSlot(drive);
  EXPECT_EQ(stored.backup_slot_domain(), static_cast<std::uint32_t>(drive->slot_bdf() >> 24));
  EXPECT_EQ(stored.backup_slot_bdf(), static_cast<std::uint32_t>(drive->slot_bdf() & 0xFFFFFF));
}

TEST(ConfigDriveEdits, NoEntryIsMadeForAnUnknownDrive) {
  VornaConfig config;
  auto drive = std::make_shared<test::MemoryDrive>(DriveServices{},
                                                   test::drive_entry(5, "nqn.five", vornapi::PDT_NVME_PCI));
  test::LogCapture log;
  config.UpdatePhysicalDrive(drive);
  config.SetBackupSlot(drive);
  EXPECT_TRUE(config.message().pd_map_v3().empty());
  EXPECT_TRUE(log.mentions("PD5"));
}

}  // namespace
}  // namespace vorna
