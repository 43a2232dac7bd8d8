// Choosing the LED files of a machine from a laid-out led_conf tree: the
// vendor folder by maker name, the model file by stem, and a product
// folder's index by system attributes, CPU SKU class and CPU generation.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>

#include "tests/led/led_files.h"
#include "tests/support/driver_machine_test.h"
#include "vornaserver/led/led_config_select.h"
#include "vornaserver/led/vorna_led_manager.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/sysinfo.h"

namespace vorna {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// A simulated machine for choosing LED files. machine_yaml turns a Machine into its description:
// WMI maker, model, BIOS version and processor name, plus an optional PCI register that holds the
// CPU SKU byte. SetUp lays out a led_conf tree: vendor.yaml maps folder names to maker names, and
// the acme folder holds a default file, model files and a GX product folder whose index.yaml picks
// a file by attributes. use() rebuilds the machine and reopens the kernel handle, so the selection
// functions and VornaLedManager::LoadConfig read the new attributes. Return codes, chosen paths
// and captured log lines are then checked against the tree.
struct Machine {
  const char* maker;
  const char* model;
  std::optional<std::uint8_t> sku_byte;  // none: no uncore function
  const char* brand = "Simulated Processor Gen3";
};

std::string machine_yaml(const Machine& m) {
  // Doubled braces are fmt escapes and come out as the literal braces of YAML flow maps.
  std::string yaml = fmt::format(R"(
kernel_driver: {{}}
windows: {{install_folders: ['C:\Program Files\Brindlemoor\led_conf']}}
wmi:
  'ROOT\CIMV2':
    Win32_ComputerSystem: [{{Manufacturer: '{}', Model: '{}'}}]
    Win32_BIOS: [{{SMBIOSBIOSVersion: '2.1.0'}}]
    Win32_Processor: [{{Name: '{}'}}]
)", m.maker, m.model, m.brand);
  // Without sku_byte the machine has no SKU register at 0000:ff:1e.3, which is the "none" case in
  // the model table.
  if (m.sku_byte) {
    yaml += fmt::format(
        "pci: [{{address: '0000:ff:1e.3', vendor_id: 0x8086, registers: [{{offset: 0x94, width: 1, "
        "value: {}}}]}}]\n",
        *m.sku_byte);
  }
  return yaml;
}

class LedConfigSelect : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return vorna::machine_yaml({"Acme Servers", "AS-1", {}}); }
  void SetUp() override {
    DriverMachineTest::SetUp();
    // Two folders list Dell Inc., and zeta is listed but never created, so a listed vendor may
    // still have no folder on disk.
    test::write_led_file("vendor.yaml", R"(
vendors:
  acme: [Acme Servers]
  b_dell: [Dell Inc.]
  a_dell: [Someone Else, Dell Inc.]
  zeta: [Zeta]
)");
    test::write_led_file("acme\\default.yaml", "vendor: Acme Servers\n");
    test::write_led_file("acme\\AS.yaml", "");
    test::write_led_file("acme\\AS-9.yaml", "");  // sorts before AS.yaml
    test::write_led_file("acme\\index.yaml", "index: {everything: {}}\n");
    test::write_led_file("acme\\notes.txt", "");
    // Entries are tried in file order: gx_bios matches every machine here, since each has BIOS
    // 2.1.0, and it sorts first by name, yet gx_xcc still wins for GX-200 with SKU byte 0xC0. The
    // extra colour key does not make the entry invalid.
    test::write_led_file("acme\\GX\\index.yaml", R"(
index:
  gx_xcc: {cpu_sku: xcc, sysinfo: {sys_vendor: 'Acme.*', product_name: 'GX-\d+'}}
  gx_gen4: {cpu_gen: '.*Gen4.*'}
  gx_bios: {sysinfo: {bios_version: '2\.1\..*'}, colour: blue}
)");
    test::write_led_file("a_dell\\default.yaml", "vendor: Dell Inc.\n");
  }
  void use(const Machine& m) {
    h.reset();  // closed on the machine that opened it
    use_machine(vorna::machine_yaml(m));
    h = open_kernel_interface();
    ASSERT_TRUE(h);
    // The log is cleared after the handle opens, so only messages from the selection itself are
    // checked.
    log.clear();
  }
  std::string conf(const std::string& relative) const { return get_led_conf_dir() + relative; }
};

TEST_F(LedConfigSelect, ModelFileForEachMachine) {
  struct Case {
    Machine machine;
    int rc;
    std::string file;
  };
  // For AS-9 Rack both the AS-9 and AS stems fit; for AS-1 only AS does. GX-200 with byte 0x40 is
  // not xcc and its WMI name is not used for cpu_gen, so it falls through to gx_bios. The maker
  // comparison is case-sensitive.
  const Case cases[] = {
      {{"Acme Servers", "AS-9 Rack", {}}, 0, "acme\\AS-9.yaml"},
      {{"Acme Servers", "AS-1", {}}, 0, "acme\\AS.yaml"},
      {{"Acme Servers", "GX-200", 0xC0}, 0, "acme\\GX\\gx_xcc.yaml"},
      // The generation is the processor's own brand text, not what WMI names it.
      {{"Acme Servers", "GX-200", 0x40, "Simulated Processor Gen4 X"}, 0, "acme\\GX\\gx_bios.yaml"},
      // No SKU function reads as "none"; the expression must match the whole model.
      {{"Acme Servers", "GX-200", {}}, 0, "acme\\GX\\gx_bios.yaml"},
      {{"Acme Servers", "GX-200 Max", 0xC0}, 0, "acme\\GX\\gx_bios.yaml"},
      // A full stop in the model never selects the vendor folder itself.
      {{"Acme Servers", "R7.5", {}}, -os::kENOENT, ""},
      {{"acme servers", "AS-1", {}}, -os::kENOENT, ""},
      {{"Zeta", "Z1", {}}, -os::kENOENT, ""},
  };
  for (const auto& c : cases) {
    use(c.machine);
    // The sentinel shows that a failed lookup leaves the output path unchanged.
    std::string path = "untouched";
    EXPECT_EQ(led::find_led_config_file(h, path, false), c.rc) << c.machine.model;
    EXPECT_EQ(path, c.rc == 0 ? conf(c.file) : "untouched") << c.machine.model;
  }
}

TEST_F(LedConfigSelect, DefaultFileAndVendorFolder) {
  std::string path;
  // true asks for the vendor folder's default.yaml rather than a model file.
  EXPECT_EQ(led::find_led_config_file(h, path, true), 0);
  EXPECT_EQ(path, conf("acme\\default.yaml"));

  std::string folder;
  EXPECT_EQ(led::find_led_vendor_dir("Dell Inc.", folder), 0);
  EXPECT_EQ(folder, "a_dell") << "of two folders serving a maker, the first by name";
  // Matching the maker ignores no case: an upper-case name is not supported and is logged at info
  // level.
  EXPECT_EQ(led::find_led_vendor_dir("DELL INC.", folder), -os::kENOENT);
  EXPECT_TRUE(log.contains(info, "Not a LED supported vendor \"DELL INC.\""));

  log.clear();
  use({"Zeta", "Z1", {}});
  EXPECT_EQ(led::find_led_config_file(h, path, true), -os::kENOENT);
  EXPECT_TRUE(log.lines().empty()) << "a listed folder missing on disk is no message";

  // Overwriting vendor.yaml with broken YAML turns the lookup into -kEIO, with the file's path
  // named in the error.
  test::write_led_file("vendor.yaml", "vendors: [oops");
  EXPECT_EQ(led::find_led_vendor_dir("Zeta", folder), -os::kEIO);
  EXPECT_TRUE(log.mentions("Failed to parse C:\\Program Files\\Brindlemoor\\led_conf\\vendor.yaml: "));

  // With the whole tree gone, the missing vendor list is an info message and -kENOENT, not a parse
  // error.
  std::filesystem::remove_all(os::to_host_path(get_led_conf_dir()));
  EXPECT_EQ(led::find_led_vendor_dir("Zeta", folder), -os::kENOENT);
  EXPECT_TRUE(log.contains(info, "Missing vendor list in C:\\Program Files\\Brindlemoor\\led_conf\\"));
}

TEST_F(LedConfigSelect, IndexOfTheWrongShapeIsRefused) {
  struct Case {
    const char* index;
    int rc;
    spdlog::level::level_enum level;
    const char* message;
  };
  // A wrong top-level key, a list, or an entry that is empty or has no value is -kEINVAL. A
  // pattern that does not compile or does not match falls through to -kENOENT, and bad YAML is
  // -kEIO.
  const Case cases[] = {
      {"entries: {}", -os::kEINVAL, warn, "Invalid index.yaml header format in {}"},
      {"index: [a, b]", -os::kEINVAL, warn, "Invalid index.yaml index format in {}"},
      {"index: {a: {}}", -os::kEINVAL, warn, "Invalid index.yaml attribute format in {}"},
      {"index: {a: }", -os::kEINVAL, warn, "Invalid index.yaml attribute format in {}"},
      // A pattern that does not compile skips its entry.
      {"index: {a: {cpu_gen: '('}}", -os::kENOENT, warn, "No matched LED config in {}"},
      {"index: {a: {sysinfo: {product_name: 'X.*'}}}", -os::kENOENT, warn, "No matched LED config in {}"},
      {"index: [unclosed", -os::kEIO, err, "Failed to parse {}\\index.yaml: "},
  };
  const std::string folder = conf("p");
  for (const auto& c : cases) {
    log.clear();
    test::write_led_file("p\\index.yaml", c.index);
    std::string path;
    EXPECT_EQ(led::select_led_config_by_index(h, path, folder), c.rc) << c.index;
    // The message table is not a compile-time format string, hence fmt::runtime; folder fills the
    // {} placeholder.
    const std::string message = fmt::format(fmt::runtime(c.message), folder);
    // Parse errors end with the parser's own text, so only their prefix is checked.
    if (c.level == err) {
      EXPECT_TRUE(log.mentions(message)) << c.index;
    } else {
      EXPECT_TRUE(log.contains(c.level, message)) << c.index;
    }
  }
  std::string path;
  // The folder q is never created, so there is no index to read at all.
  EXPECT_EQ(led::select_led_config_by_index(h, path, conf("q")), -os::kENOENT);
  EXPECT_TRUE(log.contains(warn, "Missing index.yaml in " + conf("q")));
}

// The brand text the drives read too (CPUID), matched whole; the name WMI
// gives the processor is not it.
TEST_F(LedConfigSelect, CpuGenerationMatchesTheProcessorsBrandText) {
  use({"Acme Servers", "GX-200", {}, "Simulated Processor Gen4 X"});
  const std::string brand = get_cpu_brand();
  // The simulated CPUID brand must differ from the WMI name, or by_wmi_name could not show that
  // the WMI name is ignored.
  ASSERT_NE(brand, "Simulated Processor Gen4 X");
  // QuoteMeta escapes the brand's special characters. Half the brand fails because the match must
  // cover the whole text, so only by_brand fits.
  test::write_led_file("p\\index.yaml", fmt::format(R"(
index:
  by_wmi_name: {{cpu_gen: '.*Gen4.*'}}
  by_brand_part: {{cpu_gen: '{}'}}
  by_brand: {{cpu_gen: '{}'}}
)", RE2::QuoteMeta(brand.substr(0, brand.size() / 2)), RE2::QuoteMeta(brand)));
  std::string path;
  EXPECT_EQ(led::select_led_config_by_index(h, path, conf("p")), 0);
  EXPECT_EQ(path, conf("p\\by_brand.yaml"));
}

// Patterns come from a file: one that would backtrack for ever and one nested
// deeper than a recursive matcher's stack holds are matched in linear time,
// and one that cannot be compiled (a back-reference) skips its entry with a
// warning, never the rest.
TEST_F(LedConfigSelect, CostlyOrRefusedPatternsCostNothingAndSkipTheirEntry) {
  const std::string model(40, 'a');
  use({"Acme Servers", model.c_str(), {}});
  // 20000 levels of nesting around a+ still match the 40-letter model.
  const std::string nested = std::string(20000, '(') + "a+" + std::string(20000, ')');
  test::write_led_file("p\\index.yaml", fmt::format(R"(
index:
  backtracking: {{sysinfo: {{product_name: '(.*)*X'}}}}
  back_reference: {{sysinfo: {{product_name: '(a)\1.*'}}}}
  nested: {{sysinfo: {{product_name: '{}'}}}}
  plain: {{sysinfo: {{product_name: 'a+'}}}}
)", nested));
  std::string path;
  EXPECT_EQ(led::select_led_config_by_index(h, path, conf("p")), 0);
  // nested wins over plain, which also matches, because it comes earlier in the file.
  EXPECT_EQ(path, conf("p\\nested.yaml"));
  // The backtracking pattern is evaluated and simply does not match, since there is no X; it is
  // never reported as skipped.
  EXPECT_FALSE(log.mentions("Skipping LED config backtracking"));
  EXPECT_TRUE(log.mentions("Skipping LED config back_reference in " + conf("p") +
                           ": pattern \"(a)\\1.*\" refused: "));
  // Every skip message, whatever its cause, is logged at warning level.
  for (const auto& line : log.lines()) {
    if (line.text.find("Skipping LED config") != std::string::npos) EXPECT_EQ(line.level, warn);
  }
}

TEST_F(LedConfigSelect, UnreadableAttributeEndsTheSelection) {
  test::write_led_file("p\\index.yaml", "index: {a: {sysinfo: {product_name: '.*'}}}");
  // The WMI query fails, so the product_name attribute cannot be read.
  machine().wmi().faults().fail(sim::WmiStep::kExecQuery, os::hr::kWbemFailed);
  std::string path;
  // A failed attribute read stops the whole selection with -kEINVAL instead of moving on to the
  // next entry.
  EXPECT_EQ(led::select_led_config_by_index(h, path, conf("p")), -os::kEINVAL);
  EXPECT_TRUE(log.mentions("Failed to get sysinfo attr product_name, "));
}

TEST_F(LedConfigSelect, LoadConfigReadsTheProductFileOnTopOfTheDefault) {
  test::write_led_file("acme\\default.yaml", "vendor: Acme Servers\nled_bdf: [0x3a0000]\n");
  test::write_led_file("acme\\AS.yaml", "vendor: Acme Servers\nproduct: AS\nled_bdf: [0x3b0000]\n");
  {
    VornaLedManager manager(h);
    vornapi::LedConfig config;
    EXPECT_EQ(manager.LoadConfig(config), 0);
    EXPECT_EQ(config.product(), "AS");
    // Two entries: 0x3a0000 from the default file, then 0x3b0000 appended from AS.yaml.
    EXPECT_EQ(config.led_bdf_size(), 2);
    EXPECT_TRUE(log.contains(info, "Read Acme Servers default LED config"));
    EXPECT_TRUE(log.contains(info, "Read product LED config: " + conf("acme\\AS.yaml")));
  }
  // Q-1 fits no model stem, so only acme\default.yaml is read.
  use({"Acme Servers", "Q-1", {}});
  {
    VornaLedManager manager(h);
    vornapi::LedConfig only_default;
    EXPECT_EQ(manager.LoadConfig(only_default), 0) << "a default file alone is a configuration";
    EXPECT_EQ(only_default.led_bdf_size(), 1);
  }
  // Nobody is not listed in vendor.yaml, so there is not even a default file.
  use({"Nobody", "N-1", {}});
  {
    VornaLedManager manager(h);
    vornapi::LedConfig none;
    EXPECT_EQ(manager.LoadConfig(none), -os::kENOENT);
  }
}

}  // namespace
}  // namespace vorna
