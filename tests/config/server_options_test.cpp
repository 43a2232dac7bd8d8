/*
 * Checks how the server options are built: built-in defaults under the "global" section, overlaid
 * by an INI-style file the fixture writes under the simulated machine's root. Each test writes the
 * file first, then builds a fresh VornaServerConfig, or calls ParseIni or ServerOptionStore
 * directly. The cases pin the parser's rules: keys prefixed with their section name, first value
 * wins, every space and tab dropped, '#' lines skipped. Booleans read true for "true" in any case
 * or "1", and false for "yes", "on" and unknown keys.
 */
#include "vornaserver/config/server_options.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

class ServerOptions : public test::SimMachineTest {
 protected:
  void write_options(const std::string& text) {
    // The file under root() is the one the code opens as C:\Program
    // Files\Brindlemoor\conf\vornaserver.conf, as the ParseIni test shows. Binary mode keeps any
    // "\r\n" exactly as written, so the parser itself must cope with it.
    std::ofstream(root() / "Program Files/Brindlemoor/conf/vornaserver.conf", std::ios::binary)
        << text;
  }
};

TEST_F(ServerOptions, NoFileKeepsTheBuiltInDefaults) {
  test::LogCapture log;
  VornaServerConfig options;
  // Without a file the constructor logs at debug level and keeps its defaults instead of failing.
  EXPECT_TRUE(log.contains(spdlog::level::debug, "[VornaServerConfig] fail to load config"));

  ASSERT_EQ(options.defaults().size(), 1u);
  const auto& global = options.defaults().at("global");
  // Twelve keys: the four strings below and the eight booleans in the table, so together the
  // checks cover the whole section.
  EXPECT_EQ(global.size(), 12u);
  EXPECT_EQ(global.at("root_ca"), "/etc/vorna/ssl/ca.crt");
  EXPECT_EQ(global.at("server_crt"), "/etc/vorna/ssl/server.crt");
  EXPECT_EQ(global.at("server_key"), "/etc/vorna/ssl/server.key");
  EXPECT_EQ(global.at("target_ctlr_id"), "0");

  const std::pair<const char*, bool> expected[] = {
      {"enable_ssl", false},       {"enable_ctlr_breaker", false}, {"intel_auto_dblfwd", false},
      {"all_auto_dblfwd", false},  {"tcc", true},                  {"hags", true},
      {"adaptive_gpu_kernel", true}, {"hold_pd_handle", true},     {"no_such_key", false},
  };
  // A key absent from the defaults reads as false, as no_such_key shows.
  for (const auto& [key, value] : expected) EXPECT_EQ(options.GetGlobalBool(key), value) << key;
}

TEST_F(ServerOptions, FileOverlaysTheDefaults) {
  struct Case {
    const char* file;
    const char* key;
    bool value;
  };
  // Each case is a whole file. Traced: "[global]\nhags=yes\n" stores "yes", which is not a true
  // word, so hags reads false though its default is true. A repeated key keeps its first value, a
  // line with no '=' leaves the key untouched, and a section opened again adds to its earlier
  // keys.
  const Case cases[] = {
      {"hags=false\n", "hags", true},  // before any section: "-hags", not "global-hags"
      {"[global]\nhags = FALSE\n", "hags", false},
      {"[global]\r\nall_auto_dblfwd=TRUE\r\n", "all_auto_dblfwd", true},
      {"[global]\nall_auto_dblfwd=1", "all_auto_dblfwd", true},
      {"[global]\nhags=yes\n", "hags", false},
      {"[global]\nhags=on\n", "hags", false},
      {"[global]\nhold_pd_handle=false\nhold_pd_handle=true\n", "hold_pd_handle", false},
      {"[global]\n \t \n=true\n# hags=false\nhags\n", "hags", true},
      {"[global]\nh ag s = f al se\n", "hags", false},  // whitespace goes even inside
      {"[ global ]\nhags=false\n", "hags", false},
      {"[other]\nhags=false\n", "hags", true},
      {"[global]\nx=1\n[other]\n[global]\nhags=false\n", "hags", false},
      {"[global]\n#comment\nnew_key=True\n", "new_key", true},
      {"[Global]\nhags=false\n", "hags", true},  // section names keep their case
  };
  for (const auto& c : cases) {
    write_options(c.file);
    // A new VornaServerConfig per case, so each reads only the file just written.
    EXPECT_EQ(VornaServerConfig().GetGlobalBool(c.key), c.value) << c.file;
  }
}

TEST_F(ServerOptions, ParserKeepsSectionKeysAndFirstValues) {
  write_options(
      "top=1\n"
      "[]\n"
      "empty=\n"
      "[global]\n"
      "a=b=c\n"
      "a=second\n"
      "k = v w\n"
      "##x=1\n"
      "not#comment=1\n"
      "[broken\n"
      "\n\n");
  // The map starts with an entry, to show that parsing adds to the map it is given instead of
  // clearing it.
  IniValues values{{"global-pre", "kept"}};
  ASSERT_TRUE(ParseIni("C:\\Program Files\\Brindlemoor\\conf\\vornaserver.conf", values));
  // Keys before any header or under "[]" get the bare "-" prefix. "a=b=c" splits at the first '=',
  // and "k = v w" loses its inner space. "##x=1" is a comment while "not#comment=1" is a key, and
  // the later "a=second" loses to the first value.
  const IniValues expected{
      {"-top", "1"},       {"-empty", ""},         {"global-a", "b=c"}, {"global-k", "vw"},
      {"global-not#comment", "1"}, {"global-pre", "kept"},
  };
  EXPECT_EQ(values, expected);

  IniValues none;
  // A file that does not exist makes ParseIni return false.
  EXPECT_FALSE(ParseIni("C:\\Program Files\\Brindlemoor\\conf\\missing.conf", none));
}

TEST_F(ServerOptions, FailedLoadLeavesTheStoreAlone) {
  ServerOptionStore store({{"global", {{"hags", "true"}}}});
  EXPECT_FALSE(store.LoadFile("C:\\nowhere\\vornaserver.conf"));
  // The failed load leaves the value given to the constructor in place.
  EXPECT_TRUE(store.GetBool("global", "hags"));
  // With no file written, LoadServerOptions also yields the built-in defaults.
  EXPECT_TRUE(LoadServerOptions()->GetGlobalBool("adaptive_gpu_kernel"));
}

}  // namespace
}  // namespace vorna
