/*
 * Gives each case a uniquely named temporary root and builds a simulated machine there from a YAML
 * description. The machine is installed before it is handed out. SimMachineTest creates the
 * machine in SetUp, drops it in TearDown and can swap it for another description on the same root.
 */
#include "tests/support/sim_fixture.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace vorna::test {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id, a process-wide counter and a random number keep names apart across parallel
  // processes and within one.
  const auto name = "vorna-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(rd());
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<sim::SimMachine> make_machine(const std::filesystem::path& root,
                                              const std::string& yaml) {
  std::string error;
  auto description = yaml.empty() ? std::optional(sim::MachineDescription::embedded_default())
                                  : sim::MachineDescription::parse(yaml, &error);
  if (!description) {
    ADD_FAILURE() << "machine description: " << error;
    return nullptr;
  }
  auto machine = sim::SimMachine::create(*description, sim::SimOptions{root, true}, &error);
  if (!machine) {
    ADD_FAILURE() << "machine: " << error;
    return nullptr;
  }
  machine->install();
  return machine;
}

void SimMachineTest::SetUp() {
  machine_ = make_machine(root_.path());
  ASSERT_NE(machine_, nullptr);
}

void SimMachineTest::TearDown() { machine_.reset(); }

void SimMachineTest::use_machine(const std::string& yaml) {
  // The old machine is destroyed before a new one is built on the same root.
  machine_.reset();
  machine_ = make_machine(root_.path(), yaml);
  ASSERT_NE(machine_, nullptr);
}

}  // namespace vorna::test
