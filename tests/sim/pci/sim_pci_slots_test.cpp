// PCIe slots: the downstream ports the machine builds, what their description
// may say, and what a write to a port records and switches.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

using sim::SimPciSlots;

// value() throws when parse_bdf cannot read the text, so a mistyped address stops the test rather
// than reading a wrong slot.
std::uint64_t bdf(const char* text) { return parse_bdf(text).value(); }

class PciSlots : public test::SimMachineTest {
 protected:
  sim::SimPciBus& bus() { return machine().pci(); }
};

TEST_F(PciSlots, DefaultMachineHasAPortForEachControllerAndOneWithNpem) {
  for (const char* slot : {"0000:00:03.0", "0000:00:04.0", "0000:00:05.0", "0000:00:06.0"}) {
    SCOPED_TRACE(slot);
    const auto a = bdf(slot);
    ASSERT_TRUE(machine().pci_slots().has(a));
    // Offset 0x0A holds class and subclass, and 0x0604 is a PCI-to-PCI bridge; offset 0x34 is the
    // capability pointer, here pointing at the PCI Express capability, whose ID is 0x10.
    EXPECT_EQ(bus().read(a, 0x0A, 2), 0x0604u) << "a PCI-to-PCI bridge";
    EXPECT_EQ(bus().read(a, 0x34, 1), SimPciSlots::kExpressCapability);
    EXPECT_EQ(bus().read(a, SimPciSlots::kExpressCapability, 1), 0x10u);
    // Attention and power indicators present; a card in the slot; powered.
    EXPECT_EQ(bus().read(a, SimPciSlots::kSlotCapabilities, 4) & 0x18, 0x18u);
    // Slot Capabilities bits 3 and 4 are the attention and power indicator present bits; Slot
    // Status bit 6 (0x40) is Presence Detect State.
    EXPECT_EQ(bus().read(a, SimPciSlots::kSlotStatus, 2) & 0x40, 0x40u);
    EXPECT_EQ(bus().read(a, SimPciSlots::kSlotControl, 2), SimPciSlots::kInitialSlotControl);
    EXPECT_TRUE(machine().pci_slots().powered(a));
  }
  // Only port 04 carries NPEM: the low 16 bits of its extended header are ID 0x29, and bit 0 of
  // the next dword is NPEM Capable; port 03 reads zero there.
  const std::uint32_t npem_header = bus().read(bdf("0000:00:04.0"), SimPciSlots::kNpemCapability, 4);
  EXPECT_EQ(npem_header & 0xFFFF, 0x29u);
  EXPECT_EQ(bus().read(bdf("0000:00:04.0"), SimPciSlots::kNpemCapability + 4, 1) & 1, 1u);
  EXPECT_EQ(bus().read(bdf("0000:00:03.0"), SimPciSlots::kNpemCapability, 4), 0u);
}

TEST_F(PciSlots, DescribedSlotsAndWhatTheirWritesDo) {
  use_machine(R"(
nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', slot_address: '0000:00:03.0'}]
pci_slots:
  - {address: '0000:00:03.0', power_indicator: false}
  - {address: '0001:00:09.0', npem: true}
)");
  const auto occupied = bdf("0000:00:03.0"), empty = bdf("0001:00:09.0");
  // power_indicator: false clears bit 4 but keeps bit 3, so the 0x18 mask reads 0x08; no
  // controller names 0001:00:09.0 as its slot.
  EXPECT_EQ(bus().read(occupied, SimPciSlots::kSlotCapabilities, 4) & 0x18, 0x08u);
  EXPECT_EQ(bus().read(empty, SimPciSlots::kSlotStatus, 2) & 0x40, 0u) << "no card in it";
  // The capabilities the port reports are the device's, not the server's.
  bus().write(occupied, SimPciSlots::kSlotCapabilities, 4, 0);
  // A write of zero leaves the capability bits as they were.
  EXPECT_EQ(bus().read(occupied, SimPciSlots::kSlotCapabilities, 4) & 0x08, 0x08u);

  machine().pci_slots().clear_writes();
  bus().write(empty, SimPciSlots::kNpemControl, 1, 0x09);
  bus().write(occupied, SimPciSlots::kSlotControl + 1, 1, 0x07);  // Power Controller Control set
  EXPECT_EQ(machine().pci_slots().writes(empty),
            (std::vector<SimPciSlots::Write>{{SimPciSlots::kNpemControl, 1, 0x09}}));
  EXPECT_EQ(machine().pci_slots().writes(occupied),
            (std::vector<SimPciSlots::Write>{{SimPciSlots::kSlotControl + 1, 1, 0x07}}));
  // Byte kSlotControl + 1 holds bits 8 to 15, and Power Controller Control (bit 10) is its bit 2,
  // where 1 means off: 0x07 powers the slot down and 0x01 powers it back up.
  EXPECT_FALSE(machine().pci_slots().powered(occupied));
  bus().write(occupied, SimPciSlots::kSlotControl + 1, 1, 0x01);
  EXPECT_TRUE(machine().pci_slots().powered(occupied));
}

TEST(PciSlotsDescription, RefusesWhatItCannotUse) {
  // Each text parses as a description and fails only in SimMachine::create; the second string need
  // only appear somewhere in the error.
  const std::pair<const char*, const char*> cases[] = {
      {"pci_slots: [{address: '0000:00:03.0', colour: red}]",
       "section pci_slots, entry 0 (0000:00:03.0): unknown key 'colour'"},
      {"pci_slots: [{npem: true}]", "section pci_slots, entry 0: needs an address"},
      {"pci_slots: [{address: '0000:00:03.0', npem: perhaps}]", "key 'npem'"},
      {"pci_slots: [{address: '0000:00:03.0'}, {address: '0000:00:03.0'}]", "is described twice"},
      {"pci: [{address: '0000:00:03.0'}]\npci_slots: [{address: '0000:00:03.0'}]",
       "section pci_slots: 0000:00:03.0: is described twice"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    test::TempDir root;
    std::string error;
    const auto description = sim::MachineDescription::parse(yaml, &error);
    ASSERT_TRUE(description) << error;
    EXPECT_EQ(sim::SimMachine::create(*description, sim::SimOptions{root.path(), true}, &error), nullptr);
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST(PciSlotsDescription, AControllerSlotThePciSectionDescribesKeepsThatFunction) {
  test::TempDir root;
  const auto machine = test::make_machine(root.path(), R"(
nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', slot_address: '0000:00:03.0'}]
pci: [{address: '0000:00:03.0', vendor_id: 0x1234}]
)");
  ASSERT_NE(machine, nullptr);
  // The pci section already describes the controller's slot address, so no slot port is built
  // there and offset 0 reads that section's vendor ID.
  EXPECT_FALSE(machine->pci_slots().has(bdf("0000:00:03.0")));
  EXPECT_EQ(machine->pci().read(bdf("0000:00:03.0"), 0, 2), 0x1234u);
}

}  // namespace
}  // namespace vorna
