#include "vornaserver/host/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna {
namespace {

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
  EXPECT_EQ(parse({u"-p", u"word"}).port, 0);
  EXPECT_FALSE(parse({u"-p"}).port.has_value());
  EXPECT_FALSE(parse({u"debug", u"-p", u"6000"}).port.has_value());
}

TEST(CommandLine, WideToIntReadsLikeTheRuntime) {
  const std::pair<const char16_t*, int> cases[] = {
      {u"42", 42},   {u"  17x", 17},        {u"-5", -5},          {u"+8", 8},
      {u"x1", 0},    {u"", 0},              {u"99999999999", 2147483647},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wide_to_int(text), want);
}

}  // namespace
}  // namespace vorna
