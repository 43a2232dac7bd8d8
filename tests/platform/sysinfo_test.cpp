/*
 * Checks get_sysinfo and wmi_query against a simulated WMI that holds three classes. The cases
 * cover how each key picks its class and property, which instance is read, how COM and security
 * setup behave across calls, the log line for a failure at each step, and the CPU brand text.
 * Every fixture case loads kSysinfoMachine in SetUp. Most end with expect_clean, which requires
 * zero COM depth, no live objects and no recorded misuse. Because each class also holds decoy
 * values for the other properties, a query sent to the wrong class returns a visibly different
 * string.
 */
#include "vornaserver/platform/sysinfo.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/wmi.h"

namespace vorna {
namespace {

using sim::WmiStep;
namespace hr = os::hr;

// Every class also carries the properties the other classes are asked for,
// with values of its own, so a query of the wrong class shows.
constexpr const char* kSysinfoMachine = R"(
wmi:
  'ROOT\CIMV2':
    Win32_ComputerSystem:
      - Manufacturer: 'Acme Compute'
        Model: 'AC-100'
        Version: 'cs-version'
        SMBIOSBIOSVersion: 'cs-bios'
        SystemFamily: 'Rack'
        NumberOfProcessors: {sint32: 2}
    Win32_ComputerSystemProduct:
      - Manufacturer: 'product-maker'
        Version: 'rev B'
    Win32_BIOS:
      - Manufacturer: 'bios-maker'
        Version: 'bios-version'
        SMBIOSBIOSVersion: '2.14.1'
)";

class Sysinfo : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    use_machine(kSysinfoMachine);
  }
  sim::SimWmi& wmi() { return machine().wmi(); }
  // After every query, failed or not: nothing held, COM balanced, no misuse.
  void expect_clean() {
    EXPECT_EQ(wmi().com_depth(), 0);
    EXPECT_EQ(wmi().live_objects(), 0);
    // gtest evaluates the streamed message only when the expectation fails, so front() is called
    // only on a non-empty list.
    EXPECT_TRUE(wmi().misuses().empty()) << wmi().misuses().front();
  }
};

TEST_F(Sysinfo, KeysMapToTheirClassAndProperty) {
  // The decoys make the mapping visible. "product_version" must give "rev B" from
  // Win32_ComputerSystemProduct, not "cs-version". "bios_version" must give Win32_BIOS's "2.14.1",
  // not "cs-bios". NumberOfProcessors is stored as sint32 2 and must come back as the text "2".
  const std::pair<std::string, std::string> cases[] = {
      {"sys_vendor", "Acme Compute"},
      {"product_name", "AC-100"},
      {"product_version", "rev B"},
      {"bios_version", "2.14.1"},
      {"SystemFamily", "Rack"},  // any other key: that property of the computer system
      {"NumberOfProcessors", "2"},
  };
  for (const auto& [key, expected] : cases) {
    // Starts from "stale", so a read that leaves the value unchanged shows up as a failure.
    std::string value = "stale";
    EXPECT_EQ(get_sysinfo(value, key), 0) << key;
    EXPECT_EQ(value, expected) << key;
  }
  const auto queries = wmi().queries();
  // One query per key. Entries 2 and 3 belong to product_version and bios_version, the third and
  // fourth cases.
  ASSERT_EQ(queries.size(), 6u);
  EXPECT_EQ(queries[2], u"SELECT * FROM Win32_ComputerSystemProduct");
  EXPECT_EQ(queries[3], u"SELECT * FROM Win32_BIOS");
  expect_clean();
}

TEST_F(Sysinfo, LastInstanceWinsAndAMissingPropertyReadsEmpty) {
  // Added after the machine's own instance. This one defines only Manufacturer, so the same
  // instance answers both reads below.
  os::WmiObject second(u"Win32_ComputerSystem");
  second.define(u"Manufacturer", os::WString(u"Second Maker"));
  wmi().add_instance(u"ROOT\\CIMV2", u"Win32_ComputerSystem", second);
  std::string value;
  ASSERT_EQ(get_sysinfo(value, "sys_vendor"), 0);
  EXPECT_EQ(value, "Second Maker");
  // The second instance has no Model.
  ASSERT_EQ(get_sysinfo(value, "product_name"), 0);
  EXPECT_EQ(value, "");
  // A class without instances leaves the value as it was.
  wmi().clear_instances(u"ROOT\\CIMV2", u"Win32_BIOS");
  value = "kept";
  // Still returns 0 with no instances. A missing class is not treated as an error.
  ASSERT_EQ(get_sysinfo(value, "bios_version"), 0);
  EXPECT_EQ(value, "kept");
  expect_clean();
}

// Security is settled once per process: later queries meet "too late" and go on.
TEST_F(Sysinfo, RepeatedQueriesDoNotFailOnSecurity) {
  std::string value;
  // Three calls in a row each succeed, even though security setup only happens on the first.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get_sysinfo(value, "sys_vendor"), 0);
  EXPECT_TRUE(wmi().security_initialized());
  expect_clean();
}

TEST_F(Sysinfo, ACallerWithCOMAlreadyUpKeepsItsOwnInitialisation) {
  // The test brings COM up first. A depth of 1 after the call shows that get_sysinfo undid only
  // its own initialisation, and uninitialize_com then brings the depth to zero for expect_clean.
  ASSERT_EQ(os::wmi().initialize_com(), hr::kOk);
  std::string value;
  EXPECT_EQ(get_sysinfo(value, "sys_vendor"), 0);
  EXPECT_EQ(wmi().com_depth(), 1);
  os::wmi().uninitialize_com();
  expect_clean();
}

TEST_F(Sysinfo, EachFailingStepIsLoggedWithItsHresultAndUndone) {
  struct Case {
    WmiStep step;
    os::HResult result;
    std::string text;
  };
  // Each step fails with its own HRESULT. The expected line carries that HRESULT as 8 hex digits
  // after the step's own message.
  const Case cases[] = {
      {WmiStep::kInitializeCom, hr::kChangedMode,
       "Failed to initialize COM library. Error code = 0x80010106"},
      {WmiStep::kInitializeSecurity, hr::kAccessDenied,
       "Failed to initialize security. Error code = 0x80070005"},
      {WmiStep::kCreateLocator, hr::kClassNotRegistered,
       "Failed to create IWbemLocator object. Error code = 0x80040154"},
      {WmiStep::kConnectServer, hr::kWbemAccessDenied,
       "Could not connect. Error code = 0x80041003"},
      {WmiStep::kSetProxyBlanket, hr::kAccessDenied,
       "Could not set proxy blanket. Error code = 0x80070005"},
      {WmiStep::kExecQuery, hr::kWbemInvalidClass,
       "Query for operating system name failed.. Error code = 0x80041010"},
      // With an immediate return the query's errors come from the enumerator.
      {WmiStep::kNext, hr::kWbemFailed,
       "Query for operating system name failed.. Error code = 0x80041001"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    // Faults are cleared before each case so that only one step fails at a time.
    wmi().faults().clear();
    wmi().faults().fail(c.step, c.result, 1);
    // The summary line reports the thread's last error, set here to kAccessDenied, not the failing
    // step's HRESULT.
    os::set_last_error(os::err::kAccessDenied);
    std::string value = "untouched";
    EXPECT_EQ(get_sysinfo(value, "sys_vendor"), -1) << c.text;
    // A failure at any step must not write into the output.
    EXPECT_EQ(value, "untouched") << c.text;
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << c.text;
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get sysinfo sys_vendor error: 5"))
        << c.text;
    // Checked inside the loop, so every failure path has to release what it took before returning.
    expect_clean();
  }
}

TEST_F(Sysinfo, WmiQueryReadsAnyNamespaceAndClass) {
  std::string value;
  // Namespace, property and class are given in lower case and still match the stored names.
  EXPECT_EQ(wmi_query(u"root\\cimv2", u"manufacturer", "win32_bios", value), 0);
  EXPECT_EQ(value, "bios-maker");

  test::LogCapture log;
  // An unknown namespace is refused at the connect step. An unknown class gets through the connect
  // and fails at the query.
  EXPECT_EQ(wmi_query(u"ROOT\\NOWHERE", u"Name", "Win32_BIOS", value), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Could not connect. Error code = 0x8004100e"));
  EXPECT_EQ(wmi_query(u"ROOT\\CIMV2", u"Name", "No_Such_Class", value), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "Query for operating system name failed.. Error code = 0x80041010"));
  expect_clean();
}

TEST(CpuBrand, IsTheProcessorsBrandText) {
  const std::string brand = get_cpu_brand();
#if defined(__x86_64__)
  EXPECT_FALSE(brand.empty());
#endif
  // The brand text is at most 48 bytes with no embedded NUL. Non-empty is only required on x86-64
  // builds.
  EXPECT_LE(brand.size(), 48u);
  EXPECT_EQ(brand.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace vorna
