/*
 * Builds and wires a simulated machine from a machine description, then installs its parts as the
 * process-wide OS seams and GPU runtime. create loads the device tree and PCI sections first,
 * because the kernel driver is built over them. It then sets the system root before any path is
 * mapped and creates the state and install folders. Next it loads WMI and the registry and creates
 * storage, attaching it to the handles, device tree and device events, and links the NVMe binding
 * when a kernel driver exists. install and uninstall swap the seams in and out, and the destructor
 * uninstalls a machine that is still installed.
 */
#include "vornaserver/sim/sim_machine.h"

#include <system_error>

#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sim/device_tree_description.h"
#include "vornaserver/sim/sim_nvme_binding.h"
#include "vornaserver/sim/sim_gpu_description.h"

namespace vorna::sim {

std::unique_ptr<SimMachine> SimMachine::create(const MachineDescription& description,
                                               const SimOptions& options, std::string* error) {
  auto fail = [&](std::string reason) -> std::unique_ptr<SimMachine> {
    if (error) *error = std::move(reason);
    return nullptr;
  };
  // The default Program Files folder, replaced by the windows section's program_files when that is
  // given.
  std::string program_files = "C:\\Program Files";
  std::vector<std::string> folders;
  try {
    const auto windows = description.section("windows");
    if (windows && windows["program_files"]) program_files = windows["program_files"].as<std::string>();
    if (windows && windows["install_folders"]) {
      for (const auto& folder : windows["install_folders"]) folders.push_back(folder.as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    return fail(std::string("machine description, section windows: ") + e.what());
  }

  // On a bad gpu section parse_gpu_section has already written its own message to error, so this
  // returns without going through fail.
  const auto gpu = parse_gpu_section(description.section("gpu"), error);
  if (!gpu) return nullptr;

  std::unique_ptr<SimMachine> machine(new SimMachine(description, options, program_files, *gpu));
  std::string reason;
  if (!load_devices(description.section("devices"), machine->device_tree_, &reason)) {
    return fail("machine description, section " + reason);
  }
  if (!machine->pci_.load(description.section("pci"), &reason)) {
    return fail("machine description, section " + reason);
  }
  // The kernel driver is optional; without a kernel_driver section kernel_driver_ stays empty and
  // the NVMe binding at the end is skipped.
  if (const auto section = description.section("kernel_driver")) {
    KernelDriverOptions options;
    if (!SimKernelDriver::parse_options(section, &options, &reason)) {
      return fail("machine description, section " + reason);
    }
    machine->kernel_driver_ =
        SimKernelDriver::create(options, machine->device_tree_, machine->pci_, &reason);
    if (!machine->kernel_driver_) return fail("kernel driver: " + reason);
  }
  // Paths are mapped against this machine's root from here on.
  os::set_system_root(options.root);
  std::error_code ec;
  std::filesystem::create_directories(machine->state_dir(), ec);
  if (ec) return fail("cannot create " + machine->state_dir().string() + ": " + ec.message());
  for (const auto& folder : folders) {
    // Install folders are Windows paths, turned into host paths under the root just set.
    std::filesystem::create_directories(os::to_host_path(folder), ec);
    if (ec) return fail("cannot create " + folder + ": " + ec.message());
  }
  if (!machine->wmi_.load(description.section("wmi"), &reason)) return fail(reason);
  if (!machine->registry_.load(description.section("registry"), &reason)) return fail(reason);
  machine->storage_ = SimStorage::create(description, machine->state_dir(), &reason);
  if (!machine->storage_) return fail(reason);
  machine->storage_->attach(machine->handles_, machine->device_tree_, machine->device_events_);
  if (machine->kernel_driver_) link_nvme_binding(*machine->storage_, *machine->kernel_driver_);
  return machine;
}

SimMachine::SimMachine(MachineDescription description, SimOptions options,
                       std::string program_files, const SimGpuConfig& gpu)
    : description_(std::move(description)),
      options_(std::move(options)),
      clock_(options_.virtual_clock),
      shell_(std::make_unique<SimShell>(std::move(program_files))),
      gpu_(std::make_unique<SimGpu>(gpu)) {
  // The lambda captures this, so device opens through handles_ are served by this machine's device
  // tree.
  handles_.add_device_namespace([this](const OpenRequest& request, DWord* error) {
    return device_tree_.open_interface(request, error);
  });
}

SimMachine::~SimMachine() {
  if (installed_) uninstall();
}

void SimMachine::install() {
  // The system root is process-wide state, so install sets it to this machine's root again before
  // installing the seams.
  os::set_system_root(options_.root);
  os::Seams seams;
  seams.shell = shell_.get();
  seams.clock = &clock_;
  seams.io = &handles_;
  seams.processes = &processes_;
  seams.wmi = &wmi_;
  seams.registry = &registry_;
  seams.devices = &device_tree_;
  seams.volumes = storage_.get();
  os::install(seams);
  gpu_rt::install(gpu_.get());
  installed_ = true;
}

void SimMachine::uninstall() {
  os::uninstall();
  gpu_rt::install(nullptr);
  installed_ = false;
}

}  // namespace vorna::sim
