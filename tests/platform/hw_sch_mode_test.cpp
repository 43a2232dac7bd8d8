/*
 * Tests ensure_hw_sch_mode against the simulated registry. The function reads the HwSchMode DWORD
 * under the graphics drivers key and writes 2 when the value is missing, unreadable or different.
 * Through its flag it asks for a restart only after such a write succeeds. The cases also check
 * that the written value outlives a reload of the machine from its registry file, and that no key
 * is left open.
 */
#include "vornaserver/platform/hw_sch_mode.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

using sim::RegistryStep;

constexpr const char* kKeyPath =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

class HwSchMode : public test::SimMachineTest {
 protected:
  sim::SimRegistry& registry() { return machine().registry(); }
  bool ensure() {
    bool reboot = true;  // the call must set it either way
    ensure_hw_sch_mode(reboot);
    return reboot;
  }
};

TEST_F(HwSchMode, AlreadyOnWritesNothingAndAsksNoRestart) {
  // The default machine already holds 2.
  ASSERT_EQ(registry().dword(kKeyPath, "HwSchMode"), 2u);
  EXPECT_FALSE(ensure());
  EXPECT_TRUE(registry().write_log().empty());
}

TEST_F(HwSchMode, WritesTheValueAndAsksForARestartOnlyWhenItWroteIt) {
  const std::string yaml_with_value = std::string("registry:\n  '") + kKeyPath +
                                      "':\n    HwSchMode: {dword: 1}\n";
  const std::string yaml_with_text = std::string("registry:\n  '") + kKeyPath +
                                     "':\n    HwSchMode: '2'\n";
  struct Case {
    const char* name;
    std::string yaml;
    bool read_fails;
  };
  // A missing key and a text value both fail the read, which is logged. A DWORD of 1 reads fine
  // but differs. All three cases end with 2 written.
  const Case cases[] = {
      {"missing key", "registry:\n", true},
      {"other value", yaml_with_value, false},
      {"text, not a number", yaml_with_text, true},
  };
  for (const auto& c : cases) {
    // Removing the registry file before use_machine makes each case start from its own YAML rather
    // than from what the previous case wrote.
    std::filesystem::remove(root() / "sim" / "registry.yaml");
    use_machine(c.yaml);
    test::LogCapture log;
    EXPECT_TRUE(ensure()) << c.name;
    EXPECT_EQ(registry().dword(kKeyPath, "HwSchMode"), 2u) << c.name;
    EXPECT_EQ(log.mentions("Failed to read reg HwSchMode. rc="), c.read_fails) << c.name;
    EXPECT_EQ(registry().open_key_count(), 0u) << c.name;
    // The second call finds it on.
    EXPECT_FALSE(ensure()) << c.name;
  }
}

TEST_F(HwSchMode, TheWrittenValueSurvivesARestartOfTheMachine) {
  registry().remove_value(kKeyPath, "HwSchMode");
  EXPECT_TRUE(ensure());
  use_machine("");  // same root, same registry file
  EXPECT_EQ(machine().registry().dword(kKeyPath, "HwSchMode"), 2u);
  EXPECT_FALSE(ensure());
}

TEST_F(HwSchMode, AFailedOpenOrWriteAsksNoRestart) {
  struct Case {
    RegistryStep step;
    std::string text;
  };
  const Case cases[] = {
      {RegistryStep::kCreateKey, "Failed to open reg HwSchMode. rc=5"},
      {RegistryStep::kSetValue, "Failed to set reg HwSchMode. rc=5"},
  };
  for (const auto& c : cases) {
    registry().remove_value(kKeyPath, "HwSchMode");
    // The access-denied error hits the chosen step once. The value was removed first, so the read
    // fails with 2 before the open or the write fails.
    registry().faults().fail(c.step, os::err::kAccessDenied, 1);
    test::LogCapture log;
    EXPECT_FALSE(ensure()) << c.text;
    EXPECT_TRUE(log.contains(spdlog::level::debug, "Failed to read reg HwSchMode. rc=2"));
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text));
    // Nothing was written, and the key opened before the failure was closed again.
    EXPECT_EQ(registry().dword(kKeyPath, "HwSchMode"), std::nullopt);
    EXPECT_EQ(registry().open_key_count(), 0u);
  }
}

}  // namespace
}  // namespace vorna
