// The executable: the simulated machine stands behind the platform seam, the
// standard-output redirect runs before the process entry, as on the host.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/host/entry.h"
#include "vornaserver/base/stdout_redirect.h"
#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/sim_machine.h"

namespace {

// Built before the redirect: the redirect already asks the shell for its path.
struct EmbeddedMachine {
  std::unique_ptr<vorna::sim::SimMachine> machine;
  EmbeddedMachine() {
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
    machine->install();
  }
};

EmbeddedMachine embedded_machine;
vorna::StdoutRedirect stdout_redirect;

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::u16string> wide;
  wide.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) wide.push_back(vorna::os::to_wide(argv[i]));
  std::vector<char16_t*> wargv;
  for (auto& w : wide) wargv.push_back(w.data());
  wargv.push_back(nullptr);
  return vorna::wmain(argc, wargv.data());
}
