// A description the machine cannot use is refused whole, with a message that
// names where the fault sits, and leaves nothing behind under the root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sim_fixture.h"
#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

// For each case, the description must parse. SimMachine::create must then refuse it, put the
// expected text in the error and leave the root folder empty.
TEST(MachineDescriptionRefusal, NamesThePlaceAndCreatesNothing) {
  // Sections that would lay out folders and files if read in part, beside
  // each case's own (unless it has that section itself).
  const std::pair<std::string, std::string> kBuilds[] = {
      {"windows:", "windows: {install_folders: ['C:\\Program Files\\Brindlemoor\\conf']}\n"},
      {"scsi_disks:", "scsi_disks: [{id: sys, size: 1MiB}]\n"},
  };
  // Each case pairs one YAML line with text its error must hold. The text is matched as a
  // substring, so some cases give only the tail of the message.
  const std::pair<std::string, std::string> cases[] = {
      // unknown key, at each level a part reads
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', colour: red}]",
       "section nvme_controllers, entry 0 (n0): unknown key 'colour'"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', smart: {temprature: 300}}]",
       "section nvme_controllers, entry 0 (n0), smart: unknown key 'temprature'"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', namespaces: [{size: 1MiB, lbad: 9}]}]",
       "section nvme_controllers, entry 0 (n0), namespaces, entry 0 (nsid 1): unknown key 'lbad'"},
      {"kernel_driver: {dma: {nodes: [0], pages: 3}}", "section kernel_driver, dma: unknown key 'pages'"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', opal: {ssc: {opal3: 1}}}]",
       "section nvme_controllers, entry 0 (n0), opal, ssc: unknown key 'opal3'"},
      {"windows: {programfiles: 'C:\\P'}", "section windows: unknown key 'programfiles'"},
      {"gpu: {cuda: 12}", "section gpu: unknown key 'cuda'"},
      {"pci: [{address: '0000:03:00.0', registers: [{offset: 0, size: 4}]}]",
       "section pci, entry 0 (0000:03:00.0), registers, entry 0: unknown key 'size'"},
      // wrong type
      {"scsi_disks: [{id: d, size: [1]}]", "section scsi_disks, entry 0 (d), key 'size': must be a size"},
      {"scsi_disks: {id: d}", "section scsi_disks: must be a list of scsi_disks"},
      {"kernel_driver: {present: maybe}", "section kernel_driver, key 'present': 'maybe' is not true or false"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', opal: {locked: maybe}}]",
       "section nvme_controllers, entry 0 (n0), opal, key 'locked': 'maybe' is not true or false"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', opal: [1, 2]}]",
       "section nvme_controllers, entry 0 (n0), opal: must be a map"},
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', opal: {try_limit: -1}}]",
       "try_limit must not be negative"},
      {"registry: {'HKEY_LOCAL_MACHINE\\X': {V: {dword: [1]}}}", "key 'dword': must be a number"},
      {"wmi: {'ROOT\\CIMV2': {C: [{P: {uint16: 1}}]}}", "unknown value type 'uint16'"},
      {"wmi: {ipmi: {replies: [{request: [6, 1], reply: [1]}]}}",
       "section wmi, ipmi, replies, entry 0: unknown key 'reply'"},
      {"wmi: {ipmi: {replies: [{request: [6]}]}}",
       "section wmi, ipmi, replies, entry 0, key 'request': needs a network function and a command"},
      {"wmi: {ipmi: {replies: [{request: [6, 0x100]}]}}", "key 'request': 0x100 is too large"},
      // out of range
      {"nvme_controllers: [{id: n0, pci_address: '0000:03:00.0', mdts: 300}]",
       "section nvme_controllers, entry 0 (n0), key 'mdts': 300 is too large"},
      {"pci: [{address: '0000:03:00.0', vendor_id: 0x10000}]",
       "section pci, entry 0 (0000:03:00.0), key 'vendor_id': 0x10000 is too large"},
      {"gpu: {multiprocessors: -5000000000}", "section gpu, key 'multiprocessors': -5000000000 is out of range"},
      {"scsi_disks: [{id: d, size: 20000000TiB}]", "key 'size': '20000000TiB' is not a size"},
      // unknown section
      {"tape_drives: []", "unknown section 'tape_drives'"},
      // ids that would name files outside the machine's folder
      {"scsi_disks: [{id: '../../etc/x', size: 1MiB}]", "section scsi_disks, entry 0 (../../etc/x), key 'id'"},
      {"scsi_disks: [{id: 'a/b', size: 1MiB}]", "key 'id': 'a/b' may hold only"},
      {"nvme_controllers: [{id: '..', pci_address: '0000:03:00.0'}]", "key 'id': '..' may hold only"},
      {"nvme_controllers: [{id: 'x\\..\\y', pci_address: '0000:03:00.0'}]", "key 'id'"},
      {"scsi_disks: [{id: registry, size: 1MiB}]", "'registry' is the name of a part of the machine"},
      // install folders outside "C:\"
      {"windows: {install_folders: ['C:\\Program Files\\..\\..\\x']}", "section windows, key 'install_folders'"},
      {"windows: {install_folders: ['C:/a/../../x']}", "not a folder below C:\\"},
      {"windows: {install_folders: ['D:\\x']}", "not a folder below C:\\"},
      {"windows: {install_folders: ['\\\\server\\share']}", "not a folder below C:\\"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    test::TempDir root;
    std::string error;
    // The faulty line goes first, then each build section the case does not start with. A refusal
    // must therefore come before anything that would make folders or disks.
    std::string text = yaml + "\n";
    for (const auto& [section, builds] : kBuilds) {
      // A case that starts with windows: or scsi_disks: takes the place of that build, so no
      // section appears twice.
      if (!yaml.starts_with(section)) text += builds;
    }
    const auto description = sim::MachineDescription::parse(text, &error);
    // Parsing accepts every case, so each fault must be found by create.
    ASSERT_TRUE(description) << error;
    EXPECT_EQ(sim::SimMachine::create(*description, sim::SimOptions{root.path(), true}, &error), nullptr);
    EXPECT_NE(error.find(message), std::string::npos) << error;
    // An empty root shows that the refusal came before any file or folder was made.
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "something was created under the root";
  }
}

TEST(MachineDescriptionRefusal, TheSameSectionsWithoutTheFaultBuild) {
  test::TempDir root;
  std::string error;
  // The same build sections with a valid id holding a dot and a dash must build.
  const auto description = sim::MachineDescription::parse(
      "windows: {install_folders: ['C:\\Program Files\\Brindlemoor\\conf']}\n"
      "scsi_disks: [{id: sys.disk-1, size: 1MiB}]\n",
      &error);
  ASSERT_TRUE(description) << error;
  EXPECT_NE(sim::SimMachine::create(*description, sim::SimOptions{root.path(), true}, &error), nullptr)
      << error;
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "Program Files/Brindlemoor/conf"));
}

TEST(DescriptionValues, NumbersSizesAndPaths) {
  // A 0x prefix with digits in mixed case is accepted.
  EXPECT_EQ(sim::parse_unsigned("0x1E5a"), 0x1e5au);
  // 2^64 - 1 is the largest value; one more overflows, as the last bad case shows.
  EXPECT_EQ(sim::parse_unsigned("18446744073709551615"), ~std::uint64_t{0});
  // Rejected: empty text, a bare prefix, any sign, surrounding spaces, trailing junk and overflow.
  for (const char* bad : {"", "0x", "-1", "+1", " 1", "1 ", "12a", "18446744073709551616"}) {
    EXPECT_EQ(sim::parse_unsigned(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(sim::parse_signed("-0x10"), -16);
  // The most negative int64 parses, while its positive twin overflows.
  EXPECT_EQ(sim::parse_signed("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sim::parse_signed("9223372036854775808"), std::nullopt);
  EXPECT_EQ(sim::parse_byte_size("4KiB"), 4096u);
  // The number before the unit may be hex: 0x2MiB is 2 << 20.
  EXPECT_EQ(sim::parse_byte_size("0x2MiB"), 2u << 20);
  EXPECT_EQ(sim::parse_byte_size("16777215TiB"), 16777215ull << 40);
  // 16777215 TiB is (2^24 - 1) times 2^40, just under 2^64. 16777216 TiB is exactly 2^64 and
  // overflows.
  EXPECT_EQ(sim::parse_byte_size("16777216TiB"), std::nullopt);
  EXPECT_EQ(sim::parse_byte_size("KiB"), std::nullopt);
  // A unit needs a number before it and must be written in exact case.
  EXPECT_EQ(sim::parse_byte_size("1kib"), std::nullopt);

  // Ids may hold letters, digits, dots, dashes and underscores. They may not be empty, be . or ..,
  // or start with a dot.
  for (const char* id : {"nvme0", "sys", "a.b-c_d", "N0"}) EXPECT_TRUE(sim::is_safe_id(id)) << id;
  for (const char* id : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "a:b"}) {
    EXPECT_FALSE(sim::is_safe_id(id)) << id;
  }
  // Either separator and either case of drive letter pass, as does a trailing separator, and ..
  // inside a name is fine.
  for (const char* folder : {"C:\\", "c:/Program Files/x", "C:\\a..b\\c", "C:\\x\\"}) {
    EXPECT_TRUE(sim::is_folder_below_system_drive(folder)) << folder;
  }
  // Rejected: any . or .. component, another drive, no drive, a relative path and a colon after
  // the drive.
  for (const char* folder : {"C:\\..", "C:\\a\\..\\..\\b", "C:\\.\\a", "D:\\a", "\\a", "a\\b", "C:\\a\\b:s"}) {
    EXPECT_FALSE(sim::is_folder_below_system_drive(folder)) << folder;
  }
}

}  // namespace
}  // namespace vorna
