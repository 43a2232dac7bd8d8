// Reading LED files: defaults for missing keys, the product file read on top
// of the default one, the warnings of product mode and parse failures.
#include <gtest/gtest.h>

#include "tests/led/led_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/led/led_config_file.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {
namespace {

using namespace vornapi;
using spdlog::level::err;
using spdlog::level::warn;

// Each test writes YAML text to led_conf\v\f.yaml and reads it into one shared LedConfig through
// read_led_config_file, while LogCapture records what the reader logs. Because config is never
// reset between reads in a test, a second read lands on top of the first, as the loader does with
// a default file and then a product file. The bool picks the pass: true is the default-file pass,
// which warns about nothing missing, and false is the product pass, which warns about each absent
// required key. bdfs() and domains() copy the repeated fields so they compare as vectors.
class LedConfigFile : public test::SimMachineTest {
 protected:
  int read(const std::string& text, bool default_mode) {
    return led::read_led_config_file(config, test::write_led_file("v\\f.yaml", text), default_mode);
  }
  std::vector<std::uint32_t> bdfs() const { return {config.led_bdf().begin(), config.led_bdf().end()}; }
  std::vector<std::uint32_t> domains() const {
    return {config.led_domain().begin(), config.led_domain().end()};
  }
  LedConfig config;
  test::LogCapture log;
};

TEST_F(LedConfigFile, ReadsEveryKey) {
  // Every key is present, so even the product pass (false) logs nothing; the indicator names mix
  // quoting and letter case on purpose.
  ASSERT_EQ(read(R"(
vendor: Acme Servers
product: AS-9
enabled_cmd: "ipmitool raw 0x30 0xce 0x00 0x16 && ipmitool raw 0x30 0xce 0x01 0x1f"
init_all_led: true
slot_id_offset: 4
use_conf_addr: true
use_conf_pattern: true
led_bdf: [0x3a0000, 0x10000000800]
led_state:
  pwr: {off: 0x3, on: 0x1, blink: 0x2}
  attn: {off: 0xc0, on: 0x40, blink: 0x80}
led_pattern:
  normal: {pwr: on, attn: off}
  failure: {pwr: off, attn: "On"}
  rebuild: {pwr: on, attn: blink}
  locate: {pwr: off, attn: Blink}
  hotspare: {pwr: BLINK, attn: bLink}
  missing: {pwr: off, attn: off}
special_pattern:
  locate: [{attn: [blink, 500]}, {pwr: [on, 500]}]
reset_pattern_before_set: normal
)", false), 0);
  EXPECT_TRUE(log.lines().empty());
  // auto_import is set by a successful load only; the failing read at the end of this file shows
  // it staying false.
  EXPECT_TRUE(config.auto_import());
  EXPECT_EQ(config.vendor(), "Acme Servers");
  EXPECT_EQ(config.product(), "AS-9");
  EXPECT_EQ(config.enabled_cmd(), "ipmitool raw 0x30 0xce 0x00 0x16 && ipmitool raw 0x30 0xce 0x01 0x1f");
  EXPECT_TRUE(config.init_all_led());
  EXPECT_EQ(config.slot_id_offset(), 4u);
  // Each led_bdf entry splits at bit 24: 0x10000000800 gives bdf 0x000800 from the low 24 bits and
  // domain 0x10000 from the bits above, while 0x3a0000 has nothing above bit 24 and gets domain 0.
  EXPECT_EQ(bdfs(), (std::vector<std::uint32_t>{0x3a0000, 0x000800}));
  EXPECT_EQ(domains(), (std::vector<std::uint32_t>{0, 0x10000}));
  EXPECT_EQ(config.pwr_state().at(LS_OFF), 3u);
  EXPECT_EQ(config.attn_state().at(LS_BLINK), 0x80u);
  EXPECT_EQ(config.pattern().at(LP_NORMAL).pwr(), LS_ON);
  // The quoted "On" still reads as LS_ON, so quoting does not change the parse.
  EXPECT_EQ(config.pattern().at(LP_FAILURE).attn(), LS_ON);
  EXPECT_EQ(config.pattern().at(LP_LOCATE).attn(), LS_BLINK);
  // The mixed-case bLink is not an error: the read still returns 0 and the value falls back to
  // OFF.
  EXPECT_EQ(config.pattern().at(LP_HOTSPARE).attn(), LS_OFF) << "only three spellings are BLINK";
  EXPECT_EQ(config.special_pattern().at(LP_LOCATE).pattern_steps_size(), 2);
  EXPECT_EQ(config.reset_pattern_before_set(), "normal");
}

TEST_F(LedConfigFile, ProductFileIsReadOnTopOfTheDefaultOne) {
  ASSERT_EQ(read(R"(
vendor: Dell Inc.
enabled_cmd: "ipmitool raw 0x30 0xce"
led_bdf: [0x3a0000]
special_pattern: {locate: [{pwr: [on, 500]}], failure: [{attn: [on, 250]}]}
reset_pattern_before_set: locate
)", true), 0);
  EXPECT_TRUE(log.lines().empty()) << "default mode reports nothing missing";

  // The product pass starts from what the default pass left in config.
  ASSERT_EQ(read(R"(
product: R9
led_bdf: [0x3b0000, 0x10000000000]
special_pattern: {locate: [{attn: [blink, 250]}, {pwr: [on, 900]}]}
)", false), 0);
  // Scalar keys missing from the product file are reset to empty rather than kept from the default
  // file.
  EXPECT_EQ(config.vendor(), "") << "a product file without vendor leaves the Dell path";
  EXPECT_EQ(config.enabled_cmd(), "");
  // led_bdf appends instead: the default's 0x3a0000 is followed by the product's two entries, the
  // second split into bdf 0 and domain 0x10000.
  EXPECT_EQ(bdfs(), (std::vector<std::uint32_t>{0x3a0000, 0x3b0000, 0}));
  EXPECT_EQ(domains(), (std::vector<std::uint32_t>{0, 0, 0x10000}));
  EXPECT_EQ(config.special_pattern().at(LP_LOCATE).pattern_steps(0).ms(), 500u)
      << "a broken product pattern keeps the default's";
  // failure appears only in the default file, and it survives the product read.
  EXPECT_TRUE(config.special_pattern().contains(LP_FAILURE));
  EXPECT_EQ(config.reset_pattern_before_set(), "");
  for (const char* key : {"vendor", "enabled_cmd", "init_all_led", "slot_id_offset", "use_conf_addr",
                          "use_conf_pattern"}) {
    EXPECT_TRUE(log.contains(warn, fmt::format("Missing LED config key \"{}\"", key))) << key;
  }
  // product, special_pattern and reset_pattern_before_set are optional, so their absence never
  // produces a warning.
  EXPECT_FALSE(log.mentions("\"product\""));
  EXPECT_FALSE(log.mentions("special_pattern"));
  EXPECT_FALSE(log.mentions("reset_pattern_before_set"));
}

TEST_F(LedConfigFile, MissingNestedValuesAreNamedAndZero) {
  // Only the pwr state map and part of the pattern map are given, so the reader must name each gap
  // by its full bracketed path.
  ASSERT_EQ(read(R"(
use_conf_addr: true
use_conf_pattern: true
led_state: {pwr: {off: 3, on: 1, blink: 2}}
led_pattern: {normal: {pwr: on}, failure: {}}
)", false), 0);
  for (const char* state : {"off", "on", "blink"}) {
    EXPECT_TRUE(log.contains(warn, fmt::format("Missing LED config key \"[led_state][attn][{}]\"", state)));
  }
  // A missing state value reads as 0 while its sibling keeps the value given in the file.
  EXPECT_EQ(config.attn_state().at(LS_ON), 0u);
  EXPECT_EQ(config.pwr_state().at(LS_ON), 1u);
  EXPECT_TRUE(log.contains(warn, "Missing LED config key \"[led_pattern][normal][attn]\""));
  EXPECT_TRUE(log.contains(warn, "Missing LED config key \"[led_pattern][failure][pwr]\""));
  // The missing pattern is absent from the file altogether, yet each of its keys is still reported
  // one by one.
  EXPECT_TRUE(log.contains(warn, "Missing LED config key \"[led_pattern][missing][attn]\""));
  EXPECT_EQ(config.pattern().at(LP_NORMAL).pwr(), LS_ON);
  EXPECT_EQ(config.pattern().at(LP_MISSING).attn(), LS_OFF);
  EXPECT_FALSE(log.mentions("[led_state][pwr]"));
}

TEST_F(LedConfigFile, KeyWithoutValueReadsAsNull) {
  // A key with no value is a YAML null: the string keys take the text "null", while an explicit ''
  // gives the empty string.
  ASSERT_EQ(read("enabled_cmd:\nreset_pattern_before_set:\nvendor: ''\n", true), 0);
  EXPECT_EQ(config.enabled_cmd(), "null");
  EXPECT_EQ(config.reset_pattern_before_set(), "null");
  EXPECT_EQ(config.vendor(), "");
}

TEST_F(LedConfigFile, FileThatDoesNotParseFailsWithItsPath) {
  // Each case is a file that the reader must reject, either for bad syntax or for a value of the
  // wrong type for its key.
  const std::pair<const char*, const char*> cases[] = {
      {"vendor: [unclosed", "syntax"},
      {"slot_id_offset: -1", "unsigned"},
      {"vendor: {a: 1}", "a map where a text belongs"},
      {"use_conf_addr: true\nled_state: {pwr: {on: lots}}", "a value that is no number"},
      {"init_all_led:\n", "a boolean key without a value"},
      {"led_bdf:\n", "an address list key without a value"},
      {"use_conf_pattern: true\nled_pattern: {normal: on}", "a text where the indicator map belongs"},
  };
  for (const auto& [text, what] : cases) {
    log.clear();
    // Clearing the log and config between cases keeps one case's messages and values out of the
    // next.
    config.Clear();
    EXPECT_EQ(read(text, true), -os::kEIO) << what;
    EXPECT_TRUE(log.mentions("Failed to parse C:\\Program Files\\Brindlemoor\\led_conf\\v\\f.yaml: "))
        << what;
  }
  config.Clear();
  // A file that does not exist fails with the same -kEIO as one that does not parse.
  EXPECT_EQ(led::read_led_config_file(config, get_led_conf_dir() + "none.yaml", true), -os::kEIO);
  EXPECT_FALSE(config.auto_import()) << "set only when the file loaded";
}

}  // namespace
}  // namespace vorna
