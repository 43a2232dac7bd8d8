/*
 * Turns the process's wide-character arguments into a CommandLine and works out the loopback
 * address the API serves on. parse_command_line reads only argv[1] as the command and, after "-p",
 * converts argv[2] with wide_to_int. served_api_address uses that port only for the dispatcher
 * action, and only when is_api_port accepts it.
 */
#include "vornaserver/host/command_line.h"

#include <climits>
#include <cstdint>
#include <string_view>

#include "vornaserver/base/process_state.h"

namespace vorna {
namespace {

bool equals_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::int32_t wide_to_int(const char16_t* text) {
  if (text == nullptr) return 0;
  while (*text == u' ' || (*text >= u'\t' && *text <= u'\r')) ++text;
  bool negative = false;
  if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
  std::int64_t value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    value = value * 10 + (*text - u'0');
    // Clamping at INT_MAX + 1 keeps long digit runs from overflowing the 64-bit value, and still
    // lets "-2147483648" come out as INT_MIN. For example, "99999999999" clamps to 2147483648 and
    // then returns INT_MAX.
    if (value > std::int64_t{INT_MAX} + 1) value = std::int64_t{INT_MAX} + 1;  // saturate
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

bool is_api_port(std::int32_t port) { return port > 0 && port <= 65535; }

std::string api_address(std::int32_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string served_api_address(const CommandLine& command) {
  // "-p 0" or "-p abc" stores 0, which is_api_port rejects, so the default port is used.
  const bool own_port = command.action == CommandAction::kDispatcher && command.port &&
                        is_api_port(*command.port);
  return api_address(own_port ? *command.port : kDefaultApiPort);
}

CommandLine parse_command_line(int argc, char16_t* argv[]) {
  CommandLine command;
  if (argc < 2) return command;
  const std::u16string_view first = argv[1];
  if (equals_ignoring_case(first, u"install")) {
    command.action = CommandAction::kInstall;
  } else if (equals_ignoring_case(first, u"uninstall")) {
    command.action = CommandAction::kUninstall;
  } else if (equals_ignoring_case(first, u"-v")) {
    command.action = CommandAction::kVersion;
  } else if (equals_ignoring_case(first, u"debug")) {
    command.action = CommandAction::kDebug;
  } else if (equals_ignoring_case(first, u"-p") && argc >= 3) {
    command.port = wide_to_int(argv[2]);
  }
  return command;
}

}  // namespace vorna
