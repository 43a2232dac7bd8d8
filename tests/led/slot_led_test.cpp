// What the LED manager writes into a slot's configuration space: the pattern
// of each drive state on the slot indicators and on NPEM, the built-in and
// configured values, and the masked writes that keep the slot powered.
#include <gtest/gtest.h>

#include "tests/led/led_machine.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

using namespace vornapi;
using spdlog::level::err;
using spdlog::level::warn;
using test::kPlainSlot;
using test::kNpemSlot;
using test::Writes;

// Adds nothing to LedMachineTest, which supplies led(), drive(), indicators(), npem_control(),
// writes(), log and the simulated machine.
class SlotLed : public test::LedMachineTest {};

// These are the two-bit indicator codes that indicators() reports. The power byte is written with
// the same values, 0x01, 0x02 or 0x03. The attention byte gets them in its top two bits, so on is
// 0x40 and off is 0xC0.
constexpr std::uint32_t kOn = 1, kBlink = 2, kOff = 3;

TEST_F(SlotLed, EachDriveStateShowsItsPatternOnIndicatorsAndNpem) {
  // Each row is one expected outcome: the power and attention codes on the plain slot, and the
  // whole NPEM control value on the NPEM slot.
  struct Row {
    PhysicalDriveState state;
    bool hotspare;
    std::uint32_t power, attention, npem;
  };
  const Row rows[] = {
      {PDS_FAILED, false, kOff, kOn, 0x11},
      {PDS_FAILED, true, kOff, kOn, 0x11},
      {PDS_UNCONFIGURED_BAD, false, kOff, kOn, 0x11},
      {PDS_REBUILD, false, kOn, kOn, 0x21},
      {PDS_MISSING, false, kOff, kOff, 0x01},
      {PDS_UNCONFIGURED_GOOD, true, kBlink, kOff, 0x81},
      {PDS_UNCONFIGURED_GOOD, false, kOff, kOff, 0x05},
      {PDS_ONLINE, true, kOff, kOff, 0x05},
      {PDS_OFFLINE, false, kOff, kOff, 0x05},
      {PDS_FOREIGN, false, kOff, kOff, 0x05},
      {PDS_UNKNOWN, false, kOff, kOff, 0x05},
  };
  led().AddSlot(kPlainSlot, -1);
  led().AddSlot(kNpemSlot, -1);
  // Both slots are registered once and reused, so each row overwrites whatever the previous row
  // left.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << PhysicalDriveState_Name(row.state) << " hotspare " << row.hotspare);
    led().SetPdStateLed(drive(kPlainSlot, row.state, row.hotspare));
    led().SetPdStateLed(drive(kNpemSlot, row.state, row.hotspare));
    EXPECT_EQ(indicators(kPlainSlot), std::make_pair(row.power, row.attention));
    EXPECT_EQ(npem_control(kNpemSlot), row.npem);
    // Every row must leave the plain slot powered. That only holds if each indicator write stays
    // inside its own field.
    EXPECT_TRUE(machine().pci_slots().powered(kPlainSlot));
  }
  // Locate after the loop overrides the last row's state: power on and attention off on the
  // indicators, and 0x09 on NPEM.
  led().LocatePdLed(drive(kPlainSlot, PDS_FAILED));
  led().LocatePdLed(drive(kNpemSlot, PDS_FAILED));
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(kOn, kOff));
  EXPECT_EQ(npem_control(kNpemSlot), 0x09u);
}

TEST_F(SlotLed, WritesPowerThenAttentionEachInItsOwnByte) {
  led().AddSlot(kPlainSlot, -1);
  EXPECT_TRUE(writes(kPlainSlot).empty()) << "probing a plain slot only reads";
  led().SetPdStateLed(drive(kPlainSlot, PDS_UNCONFIGURED_GOOD, true));
  // A hot-spare unconfigured-good drive means power blink and attention off. So the power byte
  // gets 0x02 and the attention byte 0xC0, power first, each as a one-byte write.
  EXPECT_EQ(writes(kPlainSlot), (Writes{{test::kPowerByte, 1, 0x02}, {test::kAttentionByte, 1, 0xC0}}));
}

TEST_F(SlotLed, NpemSlotIsLitNormalWhenAdded) {
  led().AddSlot(kNpemSlot, -1);
  // Adding an NPEM slot writes 0x05 at once, the same value the table gives for the normal states.
  EXPECT_EQ(writes(kNpemSlot), (Writes{{test::kNpemControl, 1, 0x05}}));
  // Nothing goes to the indicator bytes of an NPEM slot.
  led().LocatePdLed(drive(kNpemSlot, PDS_ONLINE));
  // Locate appends 0x09 to the NPEM control and writes nothing else.
  EXPECT_EQ(writes(kNpemSlot), (Writes{{test::kNpemControl, 1, 0x05}, {test::kNpemControl, 1, 0x09}}));
}

// Registered again, by the drive or by a configuration edit naming it, an
// NPEM slot keeps what it shows: a failed drive stays marked failed.
TEST_F(SlotLed, AnNpemSlotRegisteredAgainKeepsItsIndication) {
  led().AddSlot(kNpemSlot, -1);
  led().SetPdStateLed(drive(kNpemSlot, PDS_FAILED));
  // The rest of the test compares against the failed pattern, so it stops here if that pattern is
  // not in place.
  ASSERT_EQ(npem_control(kNpemSlot), 0x11u);
  // The write count taken here later shows that re-adding and re-configuring wrote nothing.
  const std::size_t written = writes(kNpemSlot).size();

  led().AddSlot(kNpemSlot, -1);
  LedConfig config;
  config.add_led_bdf(0x000400);  // 0000:00:04.0
  config.add_led_domain(0);
  led().SetConfig(config);
  // Applying the same configuration a second time checks that a repeat also leaves the slot alone.
  led().SetConfig(config);
  EXPECT_EQ(npem_control(kNpemSlot), 0x11u);
  EXPECT_EQ(writes(kNpemSlot).size(), written);
  std::int32_t id = -1;
  EXPECT_EQ(led().GetSlotId(kNpemSlot, id), 0);
  EXPECT_EQ(id, 0) << "the configuration still numbers it";
}

TEST_F(SlotLed, SlotsWithoutDrivableLedsAreRefused) {
  led().AddSlot(test::kAttentionOnlySlot, -1);
  led().AddSlot(test::kNotExpressSlot, -1);
  EXPECT_TRUE(log.contains(warn, "Failed to query LED reg of 0000:00:06.0"));
  led().SetPdStateLed(drive(test::kAttentionOnlySlot, PDS_FAILED));
  led().SetPdStateLed(drive(test::kNotExpressSlot, PDS_FAILED));
  // kOtherPlainSlot is never added, so it draws the "not found in map" warning, unlike the two
  // slots that were added but are unsupported.
  led().SetPdStateLed(drive(test::kOtherPlainSlot, PDS_FAILED));
  EXPECT_TRUE(log.contains(warn, "BDF (0000:00:05.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(log.contains(warn, "BDF (0000:00:06.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(log.contains(warn, "BDF (0000:00:08.0) not found in map, skip update led state with failure"));
  // No write reaches the refused slot or the unknown one.
  EXPECT_TRUE(writes(test::kAttentionOnlySlot).empty());
  EXPECT_TRUE(writes(test::kOtherPlainSlot).empty());
}

// With use_conf_addr set, the manager uses these power values instead of the built-in ones. Only
// the ON value differs between the tests that call this.
LedConfig configured_values(std::uint32_t power_on) {
  LedConfig config;
  config.set_use_conf_addr(true);
  (*config.mutable_pwr_state())[LS_OFF] = 0x03;
  (*config.mutable_pwr_state())[LS_ON] = power_on;
  (*config.mutable_pwr_state())[LS_BLINK] = 0x02;
  return config;
}

TEST_F(SlotLed, ValueWithBitsOutsideTheFieldNeverSwitchesTheSlotOff) {
  // 0x07 would also set Power Controller Control (bit 10 of Slot Control)
  // and cut the power of the drive in the slot.
  led().SetConfig(configured_values(0x07));
  led().AddSlot(kPlainSlot, -1);
  led().LocatePdLed(drive(kPlainSlot, PDS_ONLINE));
  // Locate turns power on, so the configured 0x07 is masked by the field's 0x3 to 0x03 before it
  // is written. Attention stays off at 0xC0.
  EXPECT_EQ(writes(kPlainSlot), (Writes{{test::kPowerByte, 1, 0x03}, {test::kAttentionByte, 1, 0xC0}}));
  // Reads back the two-byte word at 0x58, which contains byte 89, and checks that 0x400 is still
  // clear after the power-byte write.
  EXPECT_EQ(machine().pci().read(kPlainSlot, 0x58, 2) & 0x400, 0u);
  EXPECT_TRUE(machine().pci_slots().powered(kPlainSlot));
  EXPECT_TRUE(log.contains(warn, "LED value 0x7 at offset 89 has bits outside mask 0x3; only the field is written"));
}

TEST_F(SlotLed, ConfiguredValuesAndPatternsExceptInTheBuiltinDomain) {
  LedConfig config = configured_values(0x02);  // "on" shown as blinking
  config.set_use_conf_pattern(true);
  // Every pattern except locate turns power off. Locate turns both power and attention on.
  for (const auto pattern : {LP_NORMAL, LP_FAILURE, LP_REBUILD, LP_HOTSPARE, LP_MISSING}) {
    (*config.mutable_pattern())[pattern].set_pwr(LS_OFF);
  }
  (*config.mutable_pattern())[LP_LOCATE].set_pwr(LS_ON);
  (*config.mutable_pattern())[LP_LOCATE].set_attn(LS_ON);
  config.add_led_bdf(0x000700);
  config.add_led_domain(0x10000);  // not registered by the configuration
  led().SetConfig(config);
  std::int32_t id = 0;
  // GetSlotId answers -ENOENT for the builtin-domain slot, so the configuration entry did not
  // register it.
  EXPECT_EQ(led().GetSlotId(test::kBuiltinDomainSlot, id), -os::kENOENT);

  led().AddSlot(kPlainSlot, -1);
  led().AddSlot(test::kBuiltinDomainSlot, -1);
  led().LocatePdLed(drive(kPlainSlot, PDS_ONLINE));
  led().LocatePdLed(drive(test::kBuiltinDomainSlot, PDS_ONLINE));
  // On the plain slot, locate follows the configured pattern. Power "on" is shown with the
  // configured 0x02, which indicators() reports as blink.
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(kBlink, kOn));
  // The builtin-domain slot ignores both the configured pattern and the configured values and
  // shows the built-in locate: power on, attention off.
  EXPECT_EQ(indicators(test::kBuiltinDomainSlot), std::make_pair(kOn, kOff));
}

TEST_F(SlotLed, UnreadableByteIsLeftAloneAndTheOtherStillWritten) {
  led().AddSlot(kPlainSlot, -1);
  // A power byte that reads as 0xFF is treated as unreadable.
  machine().pci().poke(kPlainSlot, test::kPowerByte, 1, 0xFF);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_TRUE(log.contains(err, "Read PCI configure space error(byte): 89"));
  // The failed state keeps attention on, so only 0x40 reaches the attention byte and nothing is
  // written at offset 89.
  EXPECT_EQ(writes(kPlainSlot), (Writes{{test::kAttentionByte, 1, 0x40}}));
}

TEST_F(SlotLed, FailedPowerWriteDoesNotStopTheAttentionWrite) {
  led().AddSlot(kPlainSlot, -1);
  // The injected fault hits the power write. The attention write that follows is still attempted
  // and recorded.
  driver().faults().fail(driver::IOCTL_PCI_CONFIG_WRITE, os::err::kGenFailure);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_TRUE(log.contains(err, "Write PCI configure space error(byte): 89"));
  EXPECT_EQ(writes(kPlainSlot), (Writes{{test::kAttentionByte, 1, 0x40}}));
}

TEST_F(SlotLed, ManagerWithoutDriverHandleLogsAndWritesNothing) {
  // Without a driver handle, the constructor logs the error and AddSlot cannot probe, so the slot
  // is later reported as not supported rather than not found.
  VornaLedManager orphan(nullptr);
  EXPECT_TRUE(log.contains(err, "vorna handle is NULL."));
  orphan.AddSlot(kPlainSlot, -1);
  orphan.SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_TRUE(log.contains(warn, "BDF (0000:00:03.0) led is not supported, skip update led state with failure"));
  EXPECT_TRUE(writes(kPlainSlot).empty());
}

}  // namespace
}  // namespace vorna
