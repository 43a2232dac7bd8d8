/*
 * Exercises the VornaConfig edit methods on an in-memory message: drives, groups, virtual drives,
 * backup slots, GUID-masked SED keys, the LED configuration and the subscription switch. Each case
 * edits through VornaConfig and checks the protobuf fields through the fixture's reference, so
 * what an edit creates, keeps or leaves absent is visible.
 */
#include <gtest/gtest.h>

#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"

namespace vorna {
namespace {

class ConfigEdits : public test::ConfigTest {
 protected:
  VornaConfig config;
  // Declared after config, so the reference binds to an already constructed message; the order of
  // these two fields must stay as it is.
  vornapi::VornaConfig& m = config.message();
};

TEST_F(ConfigEdits, NewDriveTakesTheLowestFreeIdBelow32) {
  for (int id : {0, 1, 3}) (*m.mutable_pd_map_v3())[id].set_guid("old");
  // Ids 0, 1 and 3 are taken, so a fourth argument of -1 picks 2, the lowest free id.
  EXPECT_EQ(config.AddPhysicalDrive("nqn.new", vornapi::PDT_SCSI, vornapi::PDF_DBLFWD, -1, 8000,
                                    4096, 0),
            2);
  const auto& d = m.pd_map_v3().at(2);
  EXPECT_EQ(d.pd_id(), 2);
  EXPECT_EQ(d.dg_id(), -1);
  EXPECT_EQ(d.guid(), "nqn.new");
  EXPECT_EQ(d.flags(), vornapi::PDF_DBLFWD);
  // The call sets these fields. The drive starts in no group, rebuild_pos holds all ones, and a
  // uuid argument of 0 yields a generated, nonzero identifier whose low six bits are 0.
  EXPECT_EQ(d.rebuild_pos(), ~0ull);
  EXPECT_EQ(d.pd_type(), vornapi::PDT_SCSI);
  EXPECT_EQ(d.timeout_ms(), 8000u);
  EXPECT_EQ(d.restricted_nr_sects(), 4096u);
  EXPECT_EQ(d.uuid() & 0x3F, 0u);
  EXPECT_NE(d.uuid(), 0u);
  EXPECT_TRUE(d.sed_key().empty());

  for (int id = 0; id < 32; ++id) (*m.mutable_pd_map_v3())[id].set_guid("taken");
  const std::string before = m.SerializeAsString();
  // With ids 0 to 31 all taken there is no free id. The call returns -28 and leaves the message
  // byte for byte unchanged.
  EXPECT_EQ(config.AddPhysicalDrive("nqn.more", vornapi::PDT_SCSI, 0, -1, 0, 0, 0), -28);
  EXPECT_EQ(m.SerializeAsString(), before);
}

TEST_F(ConfigEdits, GivenIdOverwritesTheEntryAndCopiesItsSedKey) {
  auto& old = (*m.mutable_pd_map_v3())[40];
  old.set_guid("nqn.before");
  old.set_dg_id(3);
  old.set_backup_slot_bdf(0x10203);
  config.SetSedKey("nqn.after", 0, "secret");
  config.SetSedKey("nqn.after", 1, "other range");

  // Requesting id 40 rewrites that entry in place. The named fields change, dg_id goes back to -1
  // and the nonzero uuid argument is stored as given. The range 0 key already held for the new
  // GUID is copied in unmasked.
  EXPECT_EQ(config.AddPhysicalDrive("nqn.after", vornapi::PDT_NVME_PCI, 0, 40, 1, 0, 0xABC), 40);
  const auto& d = m.pd_map_v3().at(40);
  EXPECT_EQ(d.guid(), "nqn.after");
  EXPECT_EQ(d.dg_id(), -1);
  EXPECT_EQ(d.uuid(), 0xABCu);
  EXPECT_EQ(d.backup_slot_bdf(), 0x10203u) << "fields the edit does not name stay";
  EXPECT_EQ(d.sed_key(), "secret") << "range 0, in clear";
}

TEST_F(ConfigEdits, RemovalsAndLookupsLeaveAbsentEntriesAbsent) {
  (*m.mutable_pd_map_v3())[4].set_guid("nqn.four");
  auto& g = (*m.mutable_dg_map())[2];
  (*g.mutable_virtual_drives_map())[0].set_vd_id(0);
  (*g.mutable_virtual_drives_map())[1].set_vd_id(1);

  std::string guid = "untouched";
  // An absent drive gives -2 and leaves the out parameter as it was.
  EXPECT_EQ(config.GetPhysicalDriveGuid(5, guid), -2);
  EXPECT_EQ(guid, "untouched");
  EXPECT_EQ(config.GetPhysicalDriveGuid(4, guid), 0);
  EXPECT_EQ(guid, "nqn.four");

  config.RemoveVirtualDrive(2, 0);
  config.RemoveVirtualDrive(2, 9);
  // Removing a missing virtual drive, or any drive from a missing group, does nothing and creates
  // no group.
  config.RemoveVirtualDrive(7, 0);
  EXPECT_EQ(g.virtual_drives_map().size(), 1u);
  EXPECT_FALSE(m.dg_map().contains(7));

  config.RemovePhysicalDrive(5);
  config.RemovePhysicalDrive(4);
  config.RemoveDriveGroup(9);
  config.RemoveDriveGroup(2);
  EXPECT_TRUE(m.pd_map_v3().empty());
  EXPECT_TRUE(m.dg_map().empty());
}

TEST_F(ConfigEdits, BackupSlotSplitsDomainFromBusDeviceFunction) {
  (*m.mutable_pd_map_v3())[1].set_guid("nqn.one");
  // The low 24 bits, 0x5A0B03, become the bus/device/function; the rest, 0x1234, becomes the
  // domain.
  config.SetBackupSlot(1, 0x1234'5A'0B'03);
  EXPECT_EQ(m.pd_map_v3().at(1).backup_slot_domain(), 0x1234u);
  EXPECT_EQ(m.pd_map_v3().at(1).backup_slot_bdf(), 0x5A0B03u);

  test::LogCapture log;
  config.SetBackupSlot(2, 0x1);
  EXPECT_FALSE(m.pd_map_v3().contains(2)) << "no bogus entry for an unknown drive";
  EXPECT_TRUE(log.mentions("PD2"));
}

TEST_F(ConfigEdits, SedKeysAreStoredMaskedWithTheGuidBackwards) {
  config.SetSedKey("abc", 0, "12345");
  const std::string stored = m.sed_conf().key_map().at("abc").range_key().at(0);
  // Key bytes meet the GUID read from its end: c b a c b.
  EXPECT_EQ(stored, std::string({'1' ^ 'c', '2' ^ 'b', '3' ^ 'a', '4' ^ 'c', '5' ^ 'b'}));
  EXPECT_EQ(config.GetSedKey("abc", 0), "12345");
  // Masking is XOR, so applying it twice with the same GUID gives the key back.
  EXPECT_EQ(mask_sed_key(mask_sed_key("any key", "nqn.x"), "nqn.x"), "any key");

  config.SetSedKey("abc", 0, "replaced");
  EXPECT_EQ(config.GetSedKey("abc", 0), "replaced");
  EXPECT_EQ(config.GetSedKey("abc", 1), "");
  EXPECT_FALSE(config.HasSedKey("abd", 0));
}

TEST_F(ConfigEdits, DeletingTheLastRangeDropsTheGuid) {
  config.SetSedKey("nqn.d", 0, "a");
  config.SetSedKey("nqn.d", 3, "b");
  config.DeleteSedKey("nqn.d", 0);
  EXPECT_TRUE(config.HasSedKey("nqn.d", 3));
  EXPECT_TRUE(m.sed_conf().key_map().contains("nqn.d"));
  config.DeleteSedKey("nqn.d", 3);
  // Dropping range 3, the last one left, removes the GUID's entry. The delete that follows finds
  // nothing and must leave things as they are.
  EXPECT_FALSE(m.sed_conf().key_map().contains("nqn.d"));
  config.DeleteSedKey("nqn.d", 3);
}

TEST_F(ConfigEdits, LookupsNeverCreateTheSedTableAndEmptyGuidsHaveNoKey) {
  EXPECT_FALSE(config.HasSedKey("nqn.x", 0));
  EXPECT_EQ(config.GetSedKey("nqn.x", 0), "");
  config.DeleteSedKey("nqn.x", 0);
  EXPECT_FALSE(m.has_sed_conf());

  test::LogCapture log;
  config.SetSedKey("", 0, "key");
  EXPECT_FALSE(m.has_sed_conf());
  EXPECT_TRUE(log.mentions("empty drive GUID"));
  (*(*m.mutable_sed_conf()->mutable_key_map())[""].mutable_range_key())[0] = "from a file";
  // An entry under the empty GUID, written straight into the message, is still ignored by the
  // lookups.
  EXPECT_FALSE(config.HasSedKey("", 0));
  EXPECT_EQ(config.GetSedKey("", 0), "");
}

TEST_F(ConfigEdits, LedConfigIsReplacedWholeAndSubscriptionToggles) {
  m.mutable_led_conf()->set_vendor("old vendor");
  m.mutable_led_conf()->add_led_bdf(7);
  vornapi::LedConfig led;
  led.set_product("new product");
  config.SetLedConfig(led);
  EXPECT_EQ(m.led_conf().SerializeAsString(), led.SerializeAsString());
  config.SetLedConfig(m.led_conf());
  EXPECT_EQ(m.led_conf().product(), "new product");

  EXPECT_FALSE(m.subscription_conf().enabled()) << "absent reads false";
  config.EnableSubscription(true);
  EXPECT_TRUE(m.subscription_conf().enabled());
  // Disabling keeps the subscription message present with enabled false; it is not cleared.
  config.EnableSubscription(false);
  EXPECT_TRUE(m.has_subscription_conf());
  EXPECT_FALSE(m.subscription_conf().enabled());
}

}  // namespace
}  // namespace vorna
