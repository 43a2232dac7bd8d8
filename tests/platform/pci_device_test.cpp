/*
 * Tests PCI configuration-space access against a simulated driver. PciDevice reads and writes
 * registers at 8, 16 and 32 bits by sending config-read and config-write requests, and the fixture
 * decodes the request envelopes the driver received afterwards. The machine in kPciMachine has one
 * function with standard and extended capability lists, one with no list, and one with a standard
 * list only. The tests check all-ones results on failure, capability searches, walks that stop on
 * corrupt lists, and the text form of the packed address.
 */
#include "vornaserver/platform/pci_device.h"

#include <gtest/gtest.h>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

using spdlog::level::debug;
using spdlog::level::warn;

// 03:00.0: an Express function with standard and extended capabilities.
// 04:00.0: no capability list. 05:00.0: capabilities, but not Express.
const char* const kPciMachine = R"(
kernel_driver: {}
pci:
  - address: '0000:03:00.0'
    vendor_id: 0x1234
    device_id: 0x5678
    capabilities: [{id: 0x01, at: 0x40}, {id: 0x10, at: 0x50}, {id: 0x11, at: 0x90}]
    extended_capabilities: [{id: 0x0001, at: 0x100}, {id: 0x000B, at: 0x148}]
  - {address: '0000:04:00.0', vendor_id: 0x1234, device_id: 0x0001}
  - address: '0000:05:00.0'
    vendor_id: 0x1234
    capabilities: [{id: 0x01, at: 0x40}, {id: 0x05, at: 0x48}]
)";

// pack_pci_address puts the first argument in the upper bits and one byte each for the other
// three. As PciAddressText shows, (0x1ABCD, 0x12, 0x34, 0x56) packs to 0x1ABCD123456. Bus 9 in
// kAbsent matches no function in the machine.
constexpr std::uint64_t kExpress = pack_pci_address(0, 3, 0, 0);
constexpr std::uint64_t kPlain = pack_pci_address(0, 4, 0, 0);
constexpr std::uint64_t kNotExpress = pack_pci_address(0, 5, 0, 0);
constexpr std::uint64_t kAbsent = pack_pci_address(0, 9, 0, 0);

class PciAccess : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return kPciMachine; }
  PciDevice device(std::uint64_t address) { return PciDevice{address, h}; }
  // reads counts the config-read requests the driver handled. Tests take a difference around one
  // search to count how many reads it made.
  int reads() { return driver().handled(driver::IOCTL_PCI_CONFIG_READ); }
  // The register offsets of every configuration read the driver received.
  std::vector<std::uint32_t> read_offsets() {
    std::vector<std::uint32_t> offsets;
    // Only config-read envelopes are kept. Their record is decoded from the first 24 bytes of the
    // payload, and its offset is collected in the order the driver received them.
    for (const auto& e : driver().received()) {
      const auto env = driver::Envelope::parse(e);
      if (env && env->code == driver::IOCTL_PCI_CONFIG_READ) {
        offsets.push_back(driver::PciConfigRecord::decode(env->payload.first<24>()).offset);
      }
    }
    return offsets;
  }
};

TEST_F(PciAccess, ReadsAndWritesAtEachWidth) {
  const PciDevice d = device(kExpress);
  // Register 0 holds vendor 0x1234 in the low half and device 0x5678 in the high half. So
  // read16(2) gives 0x5678 and read8(1) gives 0x12. write8 keeps only 0xFF of 0x1FF and replaces
  // byte 0xA1 of 0xCAFEF00D, which gives 0xCAFEFF0D.
  EXPECT_EQ(d.read32(0x00), 0x56781234u);
  EXPECT_EQ(d.read16(0x02), 0x5678);
  EXPECT_EQ(d.read8(0x01), 0x12);
  EXPECT_EQ(d.write32(0xA0, 0xCAFEF00D), 0);
  EXPECT_EQ(d.write8(0xA1, 0x1FF), 0);
  EXPECT_EQ(d.read32(0xA0), 0xCAFEFF0Du);
  // The value is cut to the width before it leaves: the driver receives 0x2345.
  EXPECT_EQ(d.write16(0xA4, 0x12345), 0);
  const auto last = driver().received().back();
  const auto sent = driver::Envelope::parse(last);
  ASSERT_TRUE(sent);
  // The record carries the packed address, the offset, the value already cut to 16 bits, and the
  // width in bytes, 2.
  EXPECT_EQ(driver::PciConfigRecord::decode(sent->payload.first<24>()),
            (driver::PciConfigRecord{kExpress, 0xA4, 0x2345, 2}));
  EXPECT_EQ(d.read32(0xA4), 0x2345u);
}

// Reads of an absent function, reads the driver fails, and reads with a null handle all return all
// ones at the width asked. A write with a null handle returns -2, and a write the driver fails
// returns -5, each with its own log line.
TEST_F(PciAccess, FailedOrImpossibleReadsGiveAllOnes) {
  EXPECT_EQ(device(kAbsent).read8(0), 0xFF);
  EXPECT_EQ(device(kAbsent).read16(0), 0xFFFF);
  EXPECT_EQ(device(kAbsent).read32(0), 0xFFFFFFFFu);

  driver().faults().fail(driver::IOCTL_PCI_CONFIG_READ, os::err::kGenFailure);
  EXPECT_EQ(device(kExpress).read16(0), 0xFFFF);
  EXPECT_TRUE(log.contains(debug, "Failed to read pci config of 0000:03:00.0, error = 31"));

  const PciDevice unopened{kExpress, nullptr};
  EXPECT_EQ(unopened.read32(0), 0xFFFFFFFFu);
  EXPECT_TRUE(log.contains(warn, "__pci_config_read: Failed to get vorna handle"));
  EXPECT_EQ(unopened.write8(0x40, 1), -2);
  EXPECT_TRUE(log.contains(warn, "__pci_config_write: Failed to get vorna handle"));

  driver().faults().fail(driver::IOCTL_PCI_CONFIG_WRITE, os::err::kGenFailure);
  EXPECT_EQ(device(kExpress).write32(0xA0, 1), -5);
  EXPECT_TRUE(log.contains(warn, "Failed to write pci config."));
}

TEST_F(PciAccess, CapabilitySearches) {
  struct Case {
    std::uint64_t address;
    bool extended;
    std::uint16_t id;
    int found;
  };
  // found is the offset where the capability with that id starts, or -1. kNotExpress still finds
  // standard capability 0x05, while the absent function finds nothing in either list.
  const Case cases[] = {
      {kExpress, false, 0x10, 0x50},  {kExpress, false, 0x11, 0x90},
      {kExpress, false, 0x05, -1},    {kExpress, true, 0x0001, 0x100},
      {kExpress, true, 0x000B, 0x148}, {kExpress, true, 0x0002, -1},
      {kNotExpress, false, 0x05, 0x48}, {kAbsent, false, 0x10, -1},
      {kAbsent, true, 0x0001, -1},
  };
  for (const auto& c : cases) {
    const PciDevice d = device(c.address);
    EXPECT_EQ(c.extended ? d.find_ext_cap(c.id) : d.find_cap(static_cast<std::uint8_t>(c.id)), c.found)
        << format_bdf(c.address) << (c.extended ? " ext " : " cap ") << c.id;
  }
}

// kPlain has no capability list. Each search, standard or extended, stops after exactly one config
// read.
TEST_F(PciAccess, WithoutACapabilityListBothSearchesEndAfterOneRead) {
  for (bool extended : {false, true}) {
    const int before = reads();
    EXPECT_EQ(extended ? device(kPlain).find_ext_cap(1) : device(kPlain).find_cap(0x10), -1);
    EXPECT_EQ(reads() - before, 1);
  }
}

// kNotExpress lacks capability 0x10 in its standard list. The extended search returns -1 without
// ever reading an offset of 0x100 or above.
TEST_F(PciAccess, WithoutTheExpressCapabilityTheExtendedSpaceIsNeverRead) {
  EXPECT_EQ(device(kNotExpress).find_ext_cap(1), -1);
  for (std::uint32_t offset : read_offsets()) EXPECT_LT(offset, 0x100u);
}

TEST_F(PciAccess, CorruptListsEndInsteadOfLooping) {
  auto& bus = machine().pci();
  // Standard list: 0x90 points back at 0x40.
  bus.poke(kExpress, 0x91, 1, 0x40);
  EXPECT_EQ(device(kExpress).find_cap(0x22), -1);
  // Extended list: the last capability points back at the first.
  bus.poke(kExpress, 0x148, 4, 0x000B | 1 << 16 | 0x100 << 20);
  EXPECT_EQ(device(kExpress).find_ext_cap(0x0022), -1);
  // A next pointer below the extended space ends the walk there.
  bus.poke(kExpress, 0x148, 4, 0x000B | 1 << 16 | 0x040 << 20);
  const int before = reads();
  EXPECT_EQ(device(kExpress).find_ext_cap(0x0022), -1);
  const auto offsets = read_offsets();
  EXPECT_EQ(offsets.back(), 0x148u);
  EXPECT_GT(reads() - before, 0);
  // A header of all ones (the function went away) ends it too.
  bus.poke(kExpress, 0x100, 4, 0xFFFFFFFF);
  EXPECT_EQ(device(kExpress).find_ext_cap(0x000B), -1);
}

TEST(PciAddressText, FormatsAndParsesThePackedAddress) {
  // The first field is printed with at least four hex digits and more when needed, as 0x10000
  // shows. parse_bdf accepts upper-case hex. It rejects a missing function, trailing text, a first
  // field of 0x20000, a bus of 0x100 and empty text.
  EXPECT_EQ(format_bdf(0, 0xff, 0x1e, 3), "0000:ff:1e.3");
  EXPECT_EQ(format_bdf(pack_pci_address(0, 0xff, 0x1e, 3)), "0000:ff:1e.3");
  EXPECT_EQ(format_bdf(pack_pci_address(0x10000, 1, 2, 7)), "10000:01:02.7");
  EXPECT_EQ(pack_pci_address(0x1ABCD, 0x12, 0x34, 0x56), 0x1ABCD123456u);
  EXPECT_EQ(unpack_pci_address(0x1ABCD123456u), (PciAddress{0x1ABCD, 0x12, 0x34, 0x56}));
  EXPECT_EQ(parse_bdf("0000:FF:1e.3"), pack_pci_address(0, 0xff, 0x1e, 3));
  for (const char* bad : {"0000:ff:1e", "0000:ff:1e.3x", "20000:00:00.0", "0000:100:00.0", ""}) {
    EXPECT_FALSE(parse_bdf(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorna
