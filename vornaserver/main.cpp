// The executable: the simulated machine stands behind the platform seam, the
// standard-output redirect runs before the process entry, as on the host.
// Signals reach the server as the host's service controls and console
// events; the machine's control socket takes fault and hot-plug lines from
// outside. A run of the server first holds its root, so that a second server
// on the same root builds nothing on it, opens no control socket and ends.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornaserver/host/command_line.h"
#include "vornaserver/host/entry.h"
#include "vornaserver/host/run_gate.h"
#include "vornaserver/host/server_run_body.h"
#include "vornaserver/base/stdout_redirect.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/base/root_hold.h"
#include "vornaserver/sim/control/sim_control_socket.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/windows/sim_signal_relay.h"

namespace {

bool environment_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

// The machine of the root in force, installed behind the seams; the process
// ends when it cannot be built.
std::unique_ptr<vorna::sim::SimMachine> build_machine() {
  std::string error;
  std::unique_ptr<vorna::sim::SimMachine> machine;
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
  return machine;
}

// Admits the server when this process holds its root; the refusal says who does.
class RootHoldGate final : public vorna::RunGate {
 public:
  explicit RootHoldGate(std::optional<vorna::sim::RootHoldRefusal> refusal)
      : refusal_(std::move(refusal)) {}
  int admit(std::string* why) override {
    if (!refusal_) return 0;
    *why = refusal_->reason;
    return refusal_->failure == vorna::sim::RootHoldFailure::kHeldByAnother ? -vorna::os::kEBUSY
                                                                             : -vorna::os::kEIO;
  }

 private:
  std::optional<vorna::sim::RootHoldRefusal> refusal_;
};

}  // namespace

int main(int argc, char* argv[]) {
  // Before the first thread starts, so that every thread leaves the signals
  // to the relay.
  vorna::sim::block_relayed_signals();

  std::vector<std::u16string> wide;
  wide.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(vorna::os::to_wide(argv[i]));
  std::vector<char16_t*> wargv;
  for (auto& w : wide) wargv.push_back(w.data());
  wargv.push_back(nullptr);

  // Before the machine reads its state: "-v", "install" and "uninstall" work
  // beside a running server and never hold the root.
  std::unique_ptr<vorna::sim::RootHold> hold;
  std::optional<vorna::sim::RootHoldRefusal> refusal;
  if (const auto command = vorna::parse_command_line(argc, wargv.data());
      vorna::runs_server(command.action)) {
    vorna::sim::RootHoldRefusal why;
    hold = vorna::sim::RootHold::take(vorna::os::system_root(),
                                      vorna::served_api_address(command), &why);
    if (!hold) refusal = std::move(why);
  }

  // A refused run still builds the machine, which only reads the root's
  // state, so that the process entry can log the refusal where the log is.
  auto machine = build_machine();
  // After the machine: the redirect already asks the shell for its path.
  vorna::StdoutRedirect stdout_redirect;

  std::unique_ptr<vorna::sim::SimControlSocket> control;
  const char* path = std::getenv("VORNA_CONTROL_SOCKET");
  if (!refusal && path != nullptr && *path != '\0') {
    std::string error;
    control = vorna::sim::SimControlSocket::open(path, *machine, &error);
    if (!control) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  vorna::sim::SimSignalRelay signals(machine->service_manager(), machine->console());

  RootHoldGate gate(std::move(refusal));
  vorna::ServerRunBody server;
  return vorna::wmain(argc, wargv.data(), server, &gate);
}
