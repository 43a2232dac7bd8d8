// The baseboard controller over the IPMI driver's WMI provider: the enable
// command's raw requests and the Dell drive-slot requests, byte by byte, and
// the replies that must not be used.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/led/dell_drive_state.h"
#include "vornaserver/led/ipmi_raw_commands.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using led::IpmiRawCommand;
using sim::IpmiRequest;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
using Bytes = std::vector<std::uint8_t>;

// Commands are split on runs of '&'; a leading ipmitool or ipmitool.exe and raw may be left out,
// and numbers are decimal or 0x hex. In the second case 48 reads as 0x30, 0x1ff keeps its low byte
// 0xFF and 0x7zz reads its leading 0x7. In the last case, "-1 2" is skipped and "0x" reads as 0.
TEST(IpmiRawCommandText, TokensBecomeRequests) {
  struct Case {
    const char* text;
    std::vector<IpmiRawCommand> commands;
    int skipped;
  };
  const Case cases[] = {
      {"ipmitool raw 0x30 0xce 0x00 0x16 && ipmitool raw 0x30 0xce 0x01",
       {{0x30, 0xCE, {0x00, 0x16}}, {0x30, 0xCE, {0x01}}}, 0},
      {"raw 48 0xce 0x1ff  0x7zz&ipmitool.exe raw 6 1", {{0x30, 0xCE, {0xFF, 0x07}}, {6, 1, {}}}, 0},
      {"&&  & ", {}, 0},
      // Junk, and commands without a network function and a command, are skipped.
      {"ipmitool raw 0x30 lots 1 && ipmitool raw 0x30 && ipmitool raw && 6 1", {{6, 1, {}}}, 3},
      {"ipmitool raw -1 2 && 0x 1", {{0, 1, {}}}, 1},
  };
  for (const auto& c : cases) {
    // Preset to -1, so a parse that never writes the count fails the check.
    int skipped = -1;
    EXPECT_EQ(led::parse_ipmi_raw_commands(c.text, &skipped), c.commands) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
}

// The Dell server type answer (byte 10 after the completion code) and the
// drive at 0000:3b:00.0 in bay 1, slot 5.
// SetDriveState of the locate and the normal word is acknowledged.
std::string dell_machine(std::uint8_t server_type, std::uint8_t query_selector, std::uint8_t set_selector,
                         std::uint8_t bay = 0x01) {
  // fmt::format fills {0} to {3} and turns the doubled braces into YAML's single ones. Each
  // SetDriveState request line has 22 entries: network function, command and 20 data bytes.
  return fmt::format(R"(
wmi:
  ipmi:
    replies:
      - {{request: [0x06, 0x59, 0x00, 0xdd, 0x02, 0x00], response: [0x11, 2, 0, 0, 0, 0, 0, 0, 0, 0, {0}]}}
      - {{request: [0x30, 0xd5, 0x01, {1}, 0x06, 0, 0, 0, 0x3b, 0x00], response: [0, 0, 0, 0, 0, 0, 0, {3}, 0x05]}}
      - {{request: [0x30, 0xd5, 0x00, {2}, 0x0e, 0, 0, 0, 0x0e, 0, 1, 5, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0]}}
      - {{request: [0x30, 0xd5, 0x00, {2}, 0x0e, 0, 0, 0, 0x0e, 0, 1, 5, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0]}}
)",
                     server_type, query_selector, set_selector, bay);
}

// Only network function, command and data differ between the requests in these tests; the two
// fields after the command are always 0 and 0x20.
IpmiRequest bmc(std::uint8_t netfn, std::uint8_t cmd, Bytes data) {
  return {netfn, cmd, 0, 0x20, std::move(data)};
}

const IpmiRequest kServerTypeQuery = bmc(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00});
IpmiRequest bay_slot_query(std::uint8_t selector) {
  return bmc(0x30, 0xD5, {0x01, selector, 0x06, 0x00, 0x00, 0x00, 0x3B, 0x00});
}
IpmiRequest set_drive_state(std::uint8_t selector, std::uint8_t low, std::uint8_t high) {
  Bytes data{0x00, selector, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x01, 0x05, low, high};
  // Pads the data to 20 bytes, so with the network function and command it matches the 22-entry
  // request lines of dell_machine.
  data.resize(20, 0x00);
  return bmc(0x30, 0xD5, data);
}

class Ipmi : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    // The Dell server type is cached for the process, so it is cleared before and after each case.
    led::reset_dell_server_type();
  }
  void TearDown() override {
    // Every request ran in a connection of its own, closed again.
    EXPECT_EQ(machine().wmi().com_depth(), 0);
    EXPECT_EQ(machine().wmi().live_objects(), 0);
    EXPECT_TRUE(machine().wmi().misuses().empty());
    led::reset_dell_server_type();
    SimMachineTest::TearDown();
  }
  std::vector<IpmiRequest> requests() { return machine().wmi().ipmi().requests(); }
  int locate_drive() {
    return led::dell_set_drive_state(0x3B, 0, 0, led::dell_drive_state_word(vornapi::LP_LOCATE));
  }
  test::LogCapture log;
};

TEST_F(Ipmi, EnableCommandSendsEachRequestWhateverTheOneBeforeAnswered) {
  use_machine(R"(
wmi:
  ipmi:
    replies:
      - {request: [0x30, 0xce, 0x01, 0x1f]}
)");
  // The first request has no reply listed and fails with completion code 193 (0xC1). The second is
  // still sent, and the one failure makes the whole run return -EIO.
  EXPECT_EQ(led::run_ipmi_raw_commands("ipmitool raw 0x30 0xce 0x00 0x16 && ipmitool raw 48 0xce 0x1 0x1f"),
            -os::kEIO);
  EXPECT_EQ(requests(), (std::vector<IpmiRequest>{bmc(0x30, 0xCE, {0x00, 0x16}), bmc(0x30, 0xCE, {0x01, 0x1F})}));
  EXPECT_TRUE(log.contains(debug, "Send IPMI raw command failed. rc = 0, ccode = 193"));

  log.clear();
  EXPECT_EQ(led::run_ipmi_raw_commands("ipmitool raw 0x30 0xce 0x01 0x1f"), 0);
  EXPECT_FALSE(log.mentions("failed"));
  // The valid command succeeds, but the skipped one still makes the result -EIO.
  EXPECT_EQ(led::run_ipmi_raw_commands("ipmitool raw 0x30 0xce 0x01 0x1f && ipmitool raw junk"), -os::kEIO)
      << "a skipped command is a failure too";
  EXPECT_TRUE(log.contains(warn, "Skip IPMI raw command \"ipmitool raw junk\": \"junk\" is not a number"));
}

TEST_F(Ipmi, DellRequestsForEachServerType) {
  struct Case {
    std::uint8_t type;
    std::uint8_t query;
    std::uint8_t set;
  };
  // Types share selectors in pairs: 0x10 and 0x11 query with 0x07 and set with 0x04, 0x20 and 0x21
  // use 0x17 and 0x14, and 0x31 and 0x50 use 0x37 and 0x34. Each case clears the cached type, so
  // its own type query is sent.
  for (const auto& c : {Case{0x10, 0x07, 0x04}, Case{0x11, 0x07, 0x04}, Case{0x20, 0x17, 0x14},
                        Case{0x21, 0x17, 0x14}, Case{0x31, 0x37, 0x34}, Case{0x50, 0x37, 0x34}}) {
    led::reset_dell_server_type();
    use_machine(dell_machine(c.type, c.query, c.set));
    EXPECT_EQ(locate_drive(), 0);
    EXPECT_EQ(requests(), (std::vector<IpmiRequest>{kServerTypeQuery, bay_slot_query(c.query),
                                                    set_drive_state(c.set, 0x0A, 0x00)}))
        << std::hex << int{c.type};
  }
  // The type is asked once per process.
  machine().wmi().ipmi().clear_requests();
  EXPECT_EQ(led::dell_set_drive_state(0x3B, 0, 0, led::dell_drive_state_word(vornapi::LP_MISSING)), 0);
  // The last case's type, 0x50, is still cached, so only the bay/slot query and the set are sent,
  // with 0x37 and 0x34; LP_MISSING sends the word 0x0002.
  EXPECT_EQ(requests(), (std::vector<IpmiRequest>{bay_slot_query(0x37), set_drive_state(0x34, 0x02, 0x00)}));
}

TEST(DellDriveStateWord, OfEachPattern) {
  using namespace vornapi;
  // LP_NORMAL and LP_MISSING share 0x0002, and LP_NONE sends 0.
  const std::pair<LedPattern, std::uint16_t> words[] = {
      {LP_NORMAL, 0x0002}, {LP_FAILURE, 0x0022}, {LP_REBUILD, 0x0012}, {LP_LOCATE, 0x000A},
      {LP_HOTSPARE, 0x0006}, {LP_MISSING, 0x0002}, {LP_NONE, 0x0000}};
  for (const auto& [pattern, word] : words) EXPECT_EQ(led::dell_drive_state_word(pattern), word) << pattern;
}

TEST_F(Ipmi, RefusedOrShortRepliesNeverLightAnotherSlot) {
  struct Case {
    const char* what;
    const char* fault;  // a fault board line
    std::size_t requests;
    spdlog::level::level_enum level;
    const char* message;
  };
  const Case cases[] = {
      {"server type refused", "ipmi completion 0xc1", 1, debug, "Unable to determine Dell Server type"},
      {"server type cut short", "ipmi reply_length 10", 1, debug, "Unable to determine Dell Server type"},
      {"bay/slot refused", "ipmi completion 0xcb 1 1", 2, err, "Unable to determine bay/slot for device 3b:0.0"},
      {"bay/slot cut short", "ipmi reply_length 8 1 1", 2, err, "Unable to determine bay/slot for device 3b:0.0"},
      {"state refused", "ipmi completion 0xc1 1 2", 3, debug, "Send IPMI raw command failed. rc = 0, ccode = 193"},
      {"state not sent", "wmi exec_method 0x80041001 1 2", 2, err, "Unable to issue SetDriveState for 3b:0.0"},
      {"provider fails", "wmi exec_method 0x80041001", 0, debug, "Unable to issue IPMI command GetSystemInfo"},
  };
  // Each case starts from a fresh machine and no cached type; `requests` counts what reached the
  // machine up to the failure.
  for (const auto& c : cases) {
    led::reset_dell_server_type();
    use_machine(dell_machine(0x31, 0x37, 0x34));
    log.clear();
    ASSERT_EQ(machine().faults().apply(c.fault), "") << c.what;
    EXPECT_EQ(locate_drive(), -os::kEIO) << c.what;
    EXPECT_EQ(requests().size(), c.requests) << c.what;
    EXPECT_TRUE(log.contains(c.level, c.message)) << c.what;
    // When the message is logged below err, no line of that case may reach err.
    if (c.level != err) {
      for (const auto& line : log.lines()) EXPECT_LT(line.level, err) << c.what << ": " << line.text;
    }
  }
  // After a refused type the next change asks again.
  EXPECT_EQ(locate_drive(), 0);

  led::reset_dell_server_type();
  // A bay answer of 0xFF stops the call after the bay/slot query.
  use_machine(dell_machine(0x31, 0x37, 0x34, 0xFF));
  EXPECT_EQ(locate_drive(), -os::kEIO);
  EXPECT_EQ(requests().size(), 2u) << "an unknown bay sends no state";

  led::reset_dell_server_type();
  // Type 0x99 has no selectors, so only the type query is sent.
  use_machine(dell_machine(0x99, 0x37, 0x34));
  EXPECT_EQ(locate_drive(), -os::kEIO);
  EXPECT_EQ(requests().size(), 1u) << "a server type of no known kind";
}

TEST_F(Ipmi, MachineWithoutIpmiDriver) {
  // The default machine has no IPMI provider: the failure is logged at debug with rc -1 and
  // nothing is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(locate_drive(), -os::kEIO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "not verbose";
  EXPECT_TRUE(log.contains(debug, "Send IPMI raw command failed. rc = -1, ccode = 0"));
  EXPECT_TRUE(log.contains(debug, "Unable to issue IPMI command GetSystemInfo"));
}

TEST_F(Ipmi, FailedRequestIsPrintedWithItsWmiErrorName) {
  use_machine(dell_machine(0x31, 0x37, 0x34));
  ASSERT_EQ(machine().faults().apply("wmi exec_method 0x80041002"), "");
  // A failed provider call is printed to standard output with its hex code and its WMI error name.
  testing::internal::CaptureStdout();
  EXPECT_EQ(led::run_ipmi_raw_commands("ipmitool raw 6 1"), -os::kEIO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ipmi_cmdraw_ms: RequestResponse error 80041002 WBEM_E_NOT_FOUND\n");
}

}  // namespace
}  // namespace vorna
