#pragma once

#include <cstdint>
#include <optional>

namespace vorna {

enum class CommandAction { kDispatcher, kInstall, kUninstall, kVersion, kDebug };

struct CommandLine {
  CommandAction action = CommandAction::kDispatcher;
  // Set by "-p N"; the value as the C runtime's _wtoi reads it (0 for no number).
  std::optional<std::int32_t> port;
};

// The actions that run the server: in the console, or as the service (a
// dispatcher outside the service manager fails before it runs anything).
inline bool runs_server(CommandAction action) {
  return action == CommandAction::kDebug || action == CommandAction::kDispatcher;
}

// Only the first argument is a command, compared whole and without regard to
// letter case; further arguments are ignored except the port after "-p".
CommandLine parse_command_line(int argc, char16_t* argv[]);

// _wtoi: optional blanks, a sign, then decimal digits; 0 when there are none.
std::int32_t wide_to_int(const char16_t* text);

}  // namespace vorna
