#include "vornaserver/host/entry.h"

#include <cstdio>
#include <new>
#include <string>

#include "vornaserver/base/install_paths.h"
#include "vornaserver/base/logging.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/host/command_line.h"
#include "vornaserver/host/service_lifecycle.h"
#include "vornaserver/host/service_registration.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// "-p": a port no socket can take would leave the API unreachable, so it
// is refused with an error and the default stays.
void take_port(std::int32_t port) {
  if (!is_api_port(port)) {
    spdlog::error("Invalid API port {}, using {}", port, api_port.load());
    return;
  }
  api_port = port;
}

// Said on both: the console sink writes into the stdout log, and an
// administrator who started a second server looks at the terminal.
int refuse_run(int error, const std::string& why) {
  spdlog::error("{}", why);
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  return error;
}

int act_on(const CommandLine& command, RunBody& body, RunGate* gate) {
  if (gate != nullptr && runs_server(command.action)) {
    std::string why;
    if (const int refused = gate->admit(&why); refused != 0) return refuse_run(refused, why);
  }
  ServiceLifecycle lifecycle(body);
  switch (command.action) {
    // The closing line only follows a success: a failure has already been
    // told with its error. The exit code is 0 either way.
    case CommandAction::kInstall:
      if (InstallService()) spdlog::info("Vorna service installed");
      return 0;
    case CommandAction::kUninstall:
      if (UninstallService()) spdlog::info("Vorna service uninstalled");
      return 0;
    case CommandAction::kVersion:
      std::printf("%s\n", server_version);
      std::fflush(stdout);
      return 0;
    case CommandAction::kDebug:
      return lifecycle.run_console();
    case CommandAction::kDispatcher:
      if (command.port) take_port(*command.port);
      lifecycle.run_dispatcher();
      return 0;
  }
  return 0;
}

}  // namespace

int wmain(int argc, char16_t* argv[], RunBody& body, RunGate* gate) {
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

  const int result = act_on(parse_command_line(argc, argv), body, gate);

  logger.reset();
  sinks = {};
  DeleteShutdownCleaner(cleaner);
  return result;
}

}  // namespace vorna
