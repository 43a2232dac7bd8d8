#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// A port the API can listen on; "-p" with any other keeps the default.
bool is_api_port(std::int32_t port);

// "127.0.0.1:PORT": the API listens on the loopback only.
std::string api_address(std::int32_t port);

// Where the API of a server run by `command` listens: as the service on the
// port "-p" gives when it can listen there, else (and in the console) on
// the default port.
std::string served_api_address(const CommandLine& command);

// Only the first argument is a command, compared whole and without regard to
// letter case; further arguments are ignored except the port after "-p".
CommandLine parse_command_line(int argc, char16_t* argv[]);

// _wtoi: optional blanks, a sign, then decimal digits; 0 when there are none.
std::int32_t wide_to_int(const char16_t* text);

}  // namespace vorna
