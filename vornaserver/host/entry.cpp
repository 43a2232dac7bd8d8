#include "vornaserver/host/entry.h"

#include <cstdio>
#include <new>
#include <string>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/logging.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/host/command_line.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// The service life cycle and the run body are not part of this build yet:
// say so instead of pretending to have run them.
int command_not_available(const char* what) {
  spdlog::error("{} is not available in this build yet", what);
  std::fprintf(stderr, "%s is not available in this build yet\n", what);
  return 1;
}

int act_on(const CommandLine& command) {
  switch (command.action) {
    case CommandAction::kInstall:
      command_not_available("Service installation");
      spdlog::info("Vorna service installed");
      return 0;
    case CommandAction::kUninstall:
      command_not_available("Service removal");
      spdlog::info("Vorna service uninstalled");
      return 0;
    case CommandAction::kVersion:
      std::printf("%s\n", server_version);
      std::fflush(stdout);
      return 0;
    case CommandAction::kDebug:
      return command_not_available("Console mode (debug)");
    case CommandAction::kDispatcher:
      if (command.port) {
        // A port no socket can take would leave the API unreachable: keep the default.
        if (*command.port <= 0 || *command.port > 65535) {
          spdlog::error("Invalid API port {}, using {}", *command.port, api_port.load());
        } else {
          api_port = *command.port;
        }
      }
      command_not_available("The service dispatcher");
      return 0;
  }
  return 0;
}

}  // namespace

int wmain(int argc, char16_t* argv[]) {
  auto* cleaner = new (std::nothrow) ShutdownCleaner();
  if (cleaner == nullptr) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -os::kENOMEM;
  }
  process_cleaner = cleaner;
  std::recursive_mutex creation_mutex;
  singleton_creation_mutex = &creation_mutex;
  cleaner->Add([] {
    process_cleaner = nullptr;
    singleton_creation_mutex = nullptr;
  });

  auto sinks =
      make_server_log_sinks(os::io().get_std_handle(os::std_handle::kOutput), get_log_path());
  cleaner->Add([] { shutdown_logging(); });
  auto logger = install_server_logger(sinks);
  spdlog::error("========VornaServer startup!========");

  const int result = act_on(parse_command_line(argc, argv));

  logger.reset();
  sinks = {};
  DeleteShutdownCleaner(cleaner);
  return result;
}

}  // namespace vorna
