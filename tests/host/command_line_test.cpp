/*
 * Checks how the server's wide-character command line becomes an action and an optional port, and
 * the address a server records as where its API will listen. It also checks how wide_to_int reads
 * numbers. parse() builds argv as a C runtime would: the program name first, then a null
 * terminator, with the count leaving out the null. Only the first argument picks the action, and a
 * port is taken only after a leading -p.
 */
#include "vornaserver/host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna {
namespace {

// Taken by value so the program name can be inserted. The data() pointers stay valid because args
// lives until parse_command_line returns.
CommandLine parse(std::vector<std::u16string> args) {
  args.insert(args.begin(), u"vornaserver.exe");
  std::vector<char16_t*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, FirstArgumentIsComparedWholeWithoutCase) {
  struct Case {
    std::vector<std::u16string> args;
    CommandAction action;
  };
  // Matching is whole-word and ignores case: "installx" falls back to the dispatcher, and a lone
  // "-p" picks no action of its own.
  const Case cases[] = {
      {{}, CommandAction::kDispatcher},
      {{u"install"}, CommandAction::kInstall},
      {{u"INSTALL"}, CommandAction::kInstall},
      {{u"Install"}, CommandAction::kInstall},
      {{u"installx"}, CommandAction::kDispatcher},
      {{u"UnInstall"}, CommandAction::kUninstall},
      {{u"-V"}, CommandAction::kVersion},
      {{u"debug", u"-p", u"6000"}, CommandAction::kDebug},
      {{u"-p"}, CommandAction::kDispatcher},
      {{u"whatever"}, CommandAction::kDispatcher},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).action, c.action);
}

TEST(CommandLine, PortFollowsOnlyALeadingP) {
  EXPECT_EQ(parse({u"-p", u"6000"}).port, 6000);
  EXPECT_EQ(parse({u"-P", u"6000", u"extra"}).port, 6000);
  // A non-numeric value still sets a port, read as 0, while "-p" with nothing after it sets none.
  EXPECT_EQ(parse({u"-p", u"word"}).port, 0);
  EXPECT_FALSE(parse({u"-p"}).port.has_value());
  EXPECT_FALSE(parse({u"debug", u"-p", u"6000"}).port.has_value());
}

// What a server records in its root's lock file: where its API will listen.
TEST(CommandLine, ServedAddressIsWhereTheApiListens) {
  // Only 1 to 65535 replace the default 50056: 0, 65536, -1 and a word keep it. The debug console
  // ignores any port.
  const std::pair<std::vector<std::u16string>, const char*> cases[] = {
      {{u"debug"}, "127.0.0.1:50056"},
      {{u"debug", u"-p", u"6000"}, "127.0.0.1:50056"},  // the console takes no port
      {{u"-p", u"6000"}, "127.0.0.1:6000"},
      {{u"-p", u"65535"}, "127.0.0.1:65535"},
      {{u"-p", u"0"}, "127.0.0.1:50056"},  // refused: the default stays
      {{u"-p", u"65536"}, "127.0.0.1:50056"},
      {{u"-p", u"-1"}, "127.0.0.1:50056"},
      {{u"-p", u"word"}, "127.0.0.1:50056"},
      {{}, "127.0.0.1:50056"},
  };
  for (const auto& [args, address] : cases) {
    EXPECT_EQ(served_api_address(parse(args)), address) << (args.empty() ? "no arguments" : "");
  }
}

TEST(CommandLine, WideToIntReadsLikeTheRuntime) {
  // Leading spaces are skipped, reading stops at the first non-digit, a sign is accepted, no
  // digits gives 0, and an overflowing value clamps to 2147483647.
  const std::pair<const char16_t*, int> cases[] = {
      {u"42", 42},   {u"  17x", 17},        {u"-5", -5},          {u"+8", 8},
      {u"x1", 0},    {u"", 0},              {u"99999999999", 2147483647},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wide_to_int(text), want);
}

}  // namespace
}  // namespace vorna
