// A machine whose slots cover every kind the LED manager meets, and the
// helpers that read a slot's indicators back from its port.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {
inline void PrintTo(const SimPciSlots::Write& w, std::ostream* os) {
  *os << fmt::format("{{{:#x}, {}, {:#x}}}", w.offset, w.width, w.value);
}
}  // namespace vorna::sim

namespace vorna::test {

inline constexpr std::uint64_t kPlainSlot = pack_pci_address(0, 0, 3, 0);
inline constexpr std::uint64_t kNpemSlot = pack_pci_address(0, 0, 4, 0);
inline constexpr std::uint64_t kAttentionOnlySlot = pack_pci_address(0, 0, 5, 0);
inline constexpr std::uint64_t kNotExpressSlot = pack_pci_address(0, 0, 6, 0);
inline constexpr std::uint64_t kBuiltinDomainSlot = pack_pci_address(0x10000, 0, 7, 0);
inline constexpr std::uint64_t kOtherPlainSlot = pack_pci_address(0, 0, 8, 0);

// Slot Control's power indicator byte and attention indicator byte.
inline constexpr std::uint32_t kPowerByte = 0x59;
inline constexpr std::uint32_t kAttentionByte = 0x58;
inline constexpr std::uint32_t kNpemControl = 0x108;

class LedMachineTest : public DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
pci_slots:
  - {address: '0000:00:03.0'}
  - {address: '0000:00:04.0', npem: true}
  - {address: '0000:00:05.0', power_indicator: false}
  - {address: '10000:00:07.0'}
  - {address: '0000:00:08.0'}
pci:
  - {address: '0000:00:06.0', vendor_id: 0x1234}
)";
  }
  void TearDown() override {
    manager.reset();  // it lights its slots normal on the way out
    DriverMachineTest::TearDown();
  }

  VornaLedManager& led() {
    if (!manager) manager = std::make_unique<VornaLedManager>(h);
    return *manager;
  }
  static PdLedInfo drive(std::uint64_t slot, vornapi::PhysicalDriveState state, bool hotspare = false) {
    PdLedInfo info;
    info.slot_bdf = slot;
    info.dev_bdf = pack_pci_address(0, 0x30, 0, 0);
    info.dev_path = "\\\\?\\pci#ven_1e5a&dev_5001#drive";
    info.state = state;
    info.hotspare = hotspare;
    return info;
  }
  // The two-bit indicator fields of Slot Control: (power, attention),
  // 1 on, 2 blink, 3 off.
  std::pair<std::uint32_t, std::uint32_t> indicators(std::uint64_t slot) {
    const std::uint32_t control = machine().pci().read(slot, 0x58, 2);
    return {(control >> 8) & 3, (control >> 6) & 3};
  }
  std::uint32_t npem_control(std::uint64_t slot) { return machine().pci().read(slot, kNpemControl, 1); }
  std::vector<sim::SimPciSlots::Write> writes(std::uint64_t slot) {
    return machine().pci_slots().writes(slot);
  }

  std::unique_ptr<VornaLedManager> manager;
};

using Writes = std::vector<sim::SimPciSlots::Write>;

}  // namespace vorna::test
