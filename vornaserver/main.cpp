// The executable: the simulated machine stands behind the platform seam, the
// standard-output redirect runs before the process entry, as on the host.
// Signals reach the server as the host's service controls and console
// events; the machine's control socket takes fault and hot-plug lines from
// outside.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/host/entry.h"
#include "vornaserver/host/server_run_body.h"
#include "vornaserver/base/stdout_redirect.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/control/sim_control_socket.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/windows/sim_signal_relay.h"

namespace {

bool environment_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

// Built before the redirect: the redirect already asks the shell for its path.
struct EmbeddedMachine {
  std::unique_ptr<vorna::sim::SimMachine> machine;
  EmbeddedMachine() {
    // Before the first thread starts, so that every thread leaves the
    // signals to the relay.
    vorna::sim::block_relayed_signals();
    std::string error;
    auto description = vorna::sim::MachineDescription::from_environment(&error);
    if (description) {
      machine = vorna::sim::SimMachine::create(
          *description, vorna::sim::SimOptions{vorna::os::system_root(), false}, &error);
    }
    if (!machine) {
      std::fprintf(stderr, "Cannot build the machine: %s\n", error.c_str());
      std::exit(2);
    }
    // A process the service manager started carries this mark.
    machine->service_manager().set_started_as_service(environment_is("VORNA_SERVICE", "1"));
    machine->install();
  }
};

EmbeddedMachine embedded_machine;
vorna::StdoutRedirect stdout_redirect;

}  // namespace

int main(int argc, char* argv[]) {
  auto& machine = *embedded_machine.machine;
  std::unique_ptr<vorna::sim::SimControlSocket> control;
  if (const char* path = std::getenv("VORNA_CONTROL_SOCKET"); path != nullptr && *path != '\0') {
    std::string error;
    control = vorna::sim::SimControlSocket::open(path, machine, &error);
    if (!control) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  vorna::sim::SimSignalRelay signals(machine.service_manager(), machine.console());

  std::vector<std::u16string> wide;
  wide.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(vorna::os::to_wide(argv[i]));
  std::vector<char16_t*> wargv;
  for (auto& w : wide) wargv.push_back(w.data());
  wargv.push_back(nullptr);
  vorna::ServerRunBody server;
  return vorna::wmain(argc, wargv.data(), server);
}
