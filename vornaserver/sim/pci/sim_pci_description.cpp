/*
 * Turns the `pci` section into PciFunctionConfig records, then builds those functions on a
 * SimPciBus. read_pci_section checks each entry on its own: the address, the 24-bit class code,
 * the capability offsets and the register bounds. It reports each problem through DescriptionMap.
 * add_pci_functions then adds each function, pokes its identification registers, lays both
 * capability chains and applies the listed registers last. It stops at the first refusal.
 */
#include "vornaserver/sim/pci/sim_pci_description.h"

#include <fmt/format.h>

#include <set>

#include "vornaserver/platform/pci_address.h"

namespace vorna::sim {

std::vector<PciFunctionConfig> read_pci_section(const YAML::Node& section, DescriptionErrors& errors) {
  std::vector<PciFunctionConfig> functions;
  std::set<std::uint64_t> addresses;
  read_section_list(section, "pci", errors, [&](DescriptionMap& m, std::size_t) {
    PciFunctionConfig f;
    if (!m.has("address")) m.fail("needs an address");
    const auto text = m.text("address");
    if (text && !parse_bdf(*text)) m.fail("address", fmt::format("unreadable address '{}'", *text));
    if (text) m.name(*text);
    // An unreadable or missing address falls back to 0, so the record still carries a value.
    f.address = text ? parse_bdf(*text).value_or(0) : 0;
    // Duplicates are compared by the parsed address, not by the text as written.
    if (text && !addresses.insert(f.address).second) m.fail("address", *text + " is described twice");
    f.vendor_id = m.number<std::uint16_t>("vendor_id", 0xFFFF);
    f.device_id = m.number<std::uint16_t>("device_id", 0xFFFF);
    f.class_code = m.number<std::uint32_t>("class_code", 0);
    // Only 24 bits fit above the revision byte at offset 0x08: 0x010802 passes, 0x1000000 is
    // refused.
    if (f.class_code > 0xFFFFFF) m.fail("class_code", "a class code has 24 bits");
    f.revision = m.number<std::uint8_t>("revision", 0);
    f.header_type = m.number<std::uint8_t>("header_type", 0);
    m.list("capabilities", [&](DescriptionMap& c, std::size_t) {
      const SimPciBus::Capability cap{c.number<std::uint8_t>("id", 0), c.number<std::uint32_t>("at", 0)};
      // Standard capabilities sit on dword boundaries after the 64-byte header: 0x40 and 0xFC
      // pass, 0x3C and 0x42 are refused.
      if (cap.at < 0x40 || cap.at > 0xFC || cap.at % 4 != 0) {
        c.fail("at", "unusable capability list: a capability sits at a dword from 0x40 to 0xFC");
      }
      f.capabilities.push_back(cap);
    });
    m.list("extended_capabilities", [&](DescriptionMap& c, std::size_t) {
      const SimPciBus::ExtendedCapability cap{c.number<std::uint16_t>("id", 0),
                                              c.number<std::uint8_t>("version", 1),
                                              c.number<std::uint32_t>("at", 0)};
      if (cap.at < 0x100 || cap.at > 0xFFC || cap.at % 4 != 0) {
        c.fail("at", "unusable extended capability list: a capability sits at a dword from 0x100 to 0xFFC");
      }
      f.extended_capabilities.push_back(cap);
    });
    m.list("registers", [&](DescriptionMap& r, std::size_t) {
      PciFunctionConfig::Register reg{r.number<std::uint32_t>("offset", 0), r.number<std::uint32_t>("width", 4),
                                      r.number<std::uint32_t>("value", 0)};
      if (reg.width != 1 && reg.width != 2 && reg.width != 4) r.fail("width", "a register is 1, 2 or 4 bytes wide");
      // The bound is checked as a subtraction after the offset test, so offset plus width cannot
      // wrap. Offset 0xFFE with width 4 leaves only 2 bytes and is refused.
      if (reg.offset >= kPciConfigSize || kPciConfigSize - reg.offset < reg.width) {
        r.fail("offset", "a register lies outside the space");
      }
      f.registers.push_back(reg);
    });
    functions.push_back(std::move(f));
  });
  return functions;
}

bool add_pci_functions(const std::vector<PciFunctionConfig>& functions, SimPciBus& bus,
                       std::string* error) {
  for (const auto& f : functions) {
    const std::string name = format_bdf(f.address);
    auto refuse = [&](const std::string& reason) {
      if (error) *error = "section pci: " + name + ": " + reason;
      return false;
    };
    // Functions added in earlier passes stay on the bus when a later one is refused.
    if (!bus.add_function(f.address)) return refuse("is described twice");
    bus.poke(f.address, 0x00, 2, f.vendor_id);
    bus.poke(f.address, 0x02, 2, f.device_id);
    // The class code goes above the revision byte: class 0x010802 with revision 0x01 pokes
    // 0x01080201.
    bus.poke(f.address, 0x08, 4, f.class_code << 8 | f.revision);
    bus.poke(f.address, 0x0E, 1, f.header_type);
    if (!bus.set_capabilities(f.address, f.capabilities)) return refuse("unusable capability list");
    if (!bus.set_extended_capabilities(f.address, f.extended_capabilities)) {
      return refuse("unusable extended capability list");
    }
    // Registers go last and through poke, so they can override the ids and capability headers
    // written above.
    for (const auto& r : f.registers) {
      if (!bus.poke(f.address, r.offset, r.width, r.value)) return refuse("a register lies outside the space");
    }
  }
  return true;
}

}  // namespace vorna::sim
