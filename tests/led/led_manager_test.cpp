// The LED manager's bookkeeping: routing a drive to its slot, its device path
// or the baseboard controller, the remembered patterns, the slot registry and
// the applied configuration.
#include <gtest/gtest.h>

#include <thread>

#include "tests/led/led_machine.h"
#include "tests/support/process_cleaner_scope.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using namespace vornapi;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using test::kOtherPlainSlot;
using test::kPlainSlot;
using test::Writes;

// These tests drive VornaLedManager through the LedMachineTest slots. AddSlot registers a port,
// SetPdStateLed maps a drive's state to a pattern, RemovePdLed forgets the drive, and SetConfig or
// ClearConfig change the rules the manager applies. Results are read back from the simulated port
// writes, the decoded Slot Control indicator bits or the NPEM control byte, together with the
// captured log lines. Within a test, state such as remembered slots and the applied config carries
// from one call to the next.
class LedManager : public test::LedMachineTest {};

// Writing 0x03 to the power byte sets Slot Control bits 9:8 to 3, which is off; 0x40 in the
// attention byte sets bits 7:6 to 1, which is on. Normal writes 0xC0, so attention reads 3, also
// off.
const Writes kFailureWrites{{test::kPowerByte, 1, 0x03}, {test::kAttentionByte, 1, 0x40}};
const Writes kNormalWrites{{test::kPowerByte, 1, 0x03}, {test::kAttentionByte, 1, 0xC0}};

TEST_F(LedManager, EveryChangeRewritesEveryRememberedSlotUntilItIsRemoved) {
  led().AddSlot(kPlainSlot, -1);
  led().AddSlot(kOtherPlainSlot, -1);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  machine().pci_slots().clear_writes();
  led().SetPdStateLed(drive(kOtherPlainSlot, PDS_REBUILD));
  // Changing only the other slot rewrites the failed slot's pattern as well, because every change
  // rewrites every remembered slot.
  EXPECT_EQ(writes(kPlainSlot), kFailureWrites);

  led().RemovePdLed(drive(kPlainSlot, PDS_FAILED));
  // Removal lights the slot normal, which is (3, 3): both indicators off.
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(3u, 3u));
  machine().pci_slots().clear_writes();
  led().SetPdStateLed(drive(kOtherPlainSlot, PDS_ONLINE));
  EXPECT_TRUE(writes(kPlainSlot).empty()) << "a removed drive's slot is forgotten";

  // ...but the slot stays registered.
  std::int32_t id = 0;
  EXPECT_EQ(led().GetSlotId(kPlainSlot, id), 0);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_EQ(writes(kPlainSlot), kFailureWrites);
}

TEST_F(LedManager, DriveWithoutSlotIsRememberedByPathOnly) {
  led().AddSlot(kPlainSlot, -1);
  PdLedInfo no_slot = drive(test::kPlainSlot, PDS_FAILED);
  no_slot.slot_bdf = 0x12345678FFFFFFFFull;  // only the low 32 bits count
  // Setting and then removing the drive are logged by device path only, with N/A for the slot.
  led().SetPdStateLed(no_slot);
  led().RemovePdLed(no_slot);
  EXPECT_TRUE(log.contains(info, "Set slot N/A LED (\\\\?\\pci#ven_1e5a&dev_5001#drive) to pattern failure"));
  EXPECT_TRUE(log.contains(info, "Set slot N/A LED (\\\\?\\pci#ven_1e5a&dev_5001#drive) to pattern normal"));
  EXPECT_TRUE(writes(kPlainSlot).empty());
}

TEST_F(LedManager, DellVendorGoesToTheBaseboardController) {
  LedConfig dell;
  dell.set_vendor("Dell Inc.");
  led().SetConfig(dell);
  led().AddSlot(kPlainSlot, -1);
  // kNoSlotAddress is a drive without a slot; that drive and the slotted one both take the
  // controller path.
  for (const auto slot : {kPlainSlot, kNoSlotAddress}) {
    led().SetPdStateLed(drive(slot, PDS_FAILED));
  }
  EXPECT_TRUE(writes(kPlainSlot).empty());
  // On this path the log names the drive's own address 0000:30:00.0, not its slot.
  EXPECT_TRUE(log.contains(info, "Set dev N/A LED (0000:30:00.0) to pattern failure"));
  // This machine has no IPMI driver: the change is not shown, and only the
  // debug lines of the IPMI layer say so.
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Unable to issue IPMI command GetSystemInfo"));
  for (const auto& line : log.lines()) EXPECT_LT(line.level, warn) << line.text;

  // The vendor match is case-sensitive, so this config goes back to writing the slot directly.
  LedConfig almost;
  almost.set_vendor("DELL INC.");
  led().SetConfig(almost);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_EQ(writes(kPlainSlot), kFailureWrites);
}

TEST_F(LedManager, SlotIdsComeFromTheConfiguration) {
  LedConfig config;
  config.set_slot_id_offset(1);
  config.add_led_bdf(0x000300);  // 0000:00:03.0
  config.add_led_bdf(0x000400);  // 0000:00:04.0, no led_domain entry: domain 0
  config.add_led_domain(0);
  led().SetConfig(config);
  led().AddSlot(kOtherPlainSlot, -1);
  // AddSlot on a configured slot keeps its configured id, 1, instead of -1.
  led().AddSlot(kPlainSlot, -1);  // a drive adding a configured slot keeps its number

  struct Case {
    std::uint64_t slot;
    int rc;
    std::int32_t id;
  };
  // An id is slot_id_offset plus the position in led_bdf: 1 + 0 for 03.0 and 1 + 1 for 04.0. A
  // slot added only by AddSlot has id -1, and an unknown slot returns -kENOENT and sets id to -1,
  // overwriting the 77.
  for (const auto& c : {Case{kPlainSlot, 0, 1}, Case{test::kNpemSlot, 0, 2}, Case{kOtherPlainSlot, 0, -1},
                        Case{pack_pci_address(0, 0, 9, 0), -os::kENOENT, -1}}) {
    std::int32_t id = 77;
    EXPECT_EQ(led().GetSlotId(c.slot, id), c.rc) << format_bdf(c.slot);
    EXPECT_EQ(id, c.id) << format_bdf(c.slot);
  }
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  led().SetPdStateLed(drive(kOtherPlainSlot, PDS_FAILED));
  EXPECT_TRUE(log.contains(info, "Set slot 1 LED (0000:00:03.0) to pattern failure"));
  EXPECT_TRUE(log.contains(info, "Set slot N/A LED (0000:00:08.0) to pattern failure"));
}

TEST_F(LedManager, ConfigurationRegistersAtMost32Slots) {
  LedConfig config;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // i << 16 steps the bus by one, so the entries cover buses 0x40 to 0x67.
    config.add_led_bdf(0x400000 + (i << 16));  // buses 0x40.. (no such ports: not supported)
    config.add_led_domain(0);
  }
  led().SetConfig(config);
  std::int32_t id = 0;
  EXPECT_EQ(led().GetSlotId(pack_pci_address(0, 0x40 + 31, 0, 0), id), 0);
  // The 32nd entry, bus 0x5F, gets id 31 with offset 0; the 33rd, bus 0x60, is not registered.
  EXPECT_EQ(id, 31);
  EXPECT_EQ(led().GetSlotId(pack_pci_address(0, 0x40 + 32, 0, 0), id), -os::kENOENT);
}

TEST_F(LedManager, ApiConfigurationMissingValuesKeepsTheOnesInUse) {
  LedConfig config;
  config.set_use_conf_addr(true);
  (*config.mutable_pwr_state())[LS_ON] = 0x02;  // OFF and BLINK, and every attention value, missing
  config.set_use_conf_pattern(true);            // no pattern entries at all
  led().SetConfig(config);
  led().AddSlot(kPlainSlot, -1);
  led().SetPdStateLed(drive(kPlainSlot, PDS_REBUILD));
  // Only power ON is given, as 0x02, so a lit power indicator reads 2. Every missing state and
  // pattern keeps the value already in use: attention shows on (1) and failure's power shows off
  // (3).
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(2u, 1u));
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(3u, 1u));
}

TEST_F(LedManager, ResetPatternIsShownBeforeEachNewPattern) {
  LedConfig config;
  // The capitalised name still resolves to the failure pattern.
  config.set_reset_pattern_before_set("Failure");
  led().SetConfig(config);
  led().AddSlot(kPlainSlot, -1);
  led().SetPdStateLed(drive(kPlainSlot, PDS_REBUILD));
  // Failure's writes come first, then rebuild's: power 0x01 on and attention 0x40 on.
  EXPECT_EQ(writes(kPlainSlot), (Writes{{test::kPowerByte, 1, 0x03}, {test::kAttentionByte, 1, 0x40},
                                        {test::kPowerByte, 1, 0x01}, {test::kAttentionByte, 1, 0x40}}));
}

TEST_F(LedManager, EnableCommandAndConfigState) {
  EXPECT_FALSE(led().IsConfigSet());
  // Both the empty command and "null" mean no command: the config is set but nothing tries to
  // enable.
  for (const char* command : {"", "null"}) {
    LedConfig config;
    config.set_enabled_cmd(command);
    led().SetConfig(config);
  }
  EXPECT_TRUE(led().IsConfigSet());
  EXPECT_TRUE(log.contains(info, "LED config set"));
  EXPECT_FALSE(log.mentions("enable"));

  LedConfig config;
  config.set_enabled_cmd("ipmitool raw 0x30 0xce 0x00 0x16");
  led().SetConfig(config);
  EXPECT_TRUE(log.contains(err, "Failed to enable LED. Command: ipmitool raw 0x30 0xce 0x00 0x16"));
  // The command fails for lack of IPMI, and the config is still applied.
  EXPECT_FALSE(log.contains(info, "LED config enabled")) << "IPMI is not there: nothing was enabled";

  led().AddSlot(kPlainSlot, -1);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  machine().pci_slots().clear_writes();
  // Clearing the config writes nothing, so the port keeps the failure indicators (3, 1).
  led().ClearConfig();
  EXPECT_FALSE(led().IsConfigSet());
  EXPECT_TRUE(log.contains(info, "LED config cleared"));
  EXPECT_TRUE(writes(kPlainSlot).empty());
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(3u, 1u));
}

TEST_F(LedManager, InitAllAndDestructionLeaveEverySlotNormal) {
  led().AddSlot(kPlainSlot, -1);
  led().AddSlot(kOtherPlainSlot, -1);
  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  led().SetPdStateLed(drive(kOtherPlainSlot, PDS_FAILED));
  LedConfig config;
  config.set_init_all_led(true);
  machine().pci_slots().clear_writes();
  // With init_all_led, applying the config resets every remembered slot to normal, whatever its
  // drive's state.
  led().SetConfig(config);
  EXPECT_EQ(writes(kPlainSlot), kNormalWrites);
  EXPECT_EQ(writes(kOtherPlainSlot), kNormalWrites);

  led().SetPdStateLed(drive(kPlainSlot, PDS_FAILED));
  // Destroying the manager lights its slots normal as well.
  manager.reset();
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(3u, 3u));
}

TEST_F(LedManager, DrivesAddSlotsInParallel) {
  led();  // the service object creates it before any drive starts
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    // Eight threads alternate between two slots, adding each, reading its id and setting rebuild
    // at the same time.
    tasks.emplace_back([this, i] {
      const std::uint64_t slot = i % 2 == 0 ? kPlainSlot : test::kNpemSlot;
      led().AddSlot(slot, -1);
      std::int32_t id = 0;
      EXPECT_EQ(led().GetSlotId(slot, id), 0);
      led().SetPdStateLed(drive(slot, PDS_REBUILD));
    });
  }
  for (auto& t : tasks) t.join();
  // Both slots end in rebuild, which is power on and attention on, (1, 1), on the plain slot.
  EXPECT_EQ(indicators(kPlainSlot), std::make_pair(1u, 1u));
  EXPECT_EQ(npem_control(test::kNpemSlot), 0x21u);
}

TEST_F(LedManager, OneManagerPerProcessUntilTheCleanerRuns) {
  test::ProcessCleanerScope cleaner;
  const auto first = VornaLedManager::GetInstance(h);
  // Once an instance exists, a null handle returns it without logging the null-handle error.
  EXPECT_EQ(VornaLedManager::GetInstance(nullptr), first);
  EXPECT_FALSE(log.mentions("vorna handle is NULL."));
  cleaner.run();
  const auto second = VornaLedManager::GetInstance(nullptr);
  // After the cleaner runs, a new instance is created, and the null handle is reported.
  EXPECT_NE(second, first);
  EXPECT_TRUE(log.contains(err, "vorna handle is NULL."));
}

}  // namespace
}  // namespace vorna
