/*
 * Builds and installs a SimMachine. create reads and checks the whole description, then constructs
 * the machine and wires its parts in a fixed order: device tree, PCI functions and slots, the
 * optional kernel driver, WMI, and storage with its pulled-device state. With a driver it then
 * adds the NVMe binding, the namespace disks and the two queue services. Only then does it set the
 * path mapper's root, create folders and load registry and services. install points every os seam
 * and the GPU runtime at this machine's parts; uninstall clears them.
 */
#include "vornaserver/sim/machine/sim_machine.h"

#include <system_error>

#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sim/machine/machine_config.h"
#include "vornaserver/sim/pci/sim_pci_description.h"
#include "vornaserver/sim/storage/sim_bays.h"
#include "vornaserver/sim/storage/sim_namespace_disks.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"
#include "vornaserver/sim/windows/device_tree_description.h"

namespace vorna::sim {
namespace {

// What the running executable's path reads as: the host's own file.
os::WString running_image_path() {
  std::error_code ec;
  // When /proc/self/exe cannot be read, the image path falls back to plain "vornaserver".
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return os::to_wide(ec ? std::string("vornaserver") : path.string());
}

}  // namespace

std::unique_ptr<SimMachine> SimMachine::create(const MachineDescription& description,
                                               const SimOptions& options, std::string* error) {
  // Each failure returns null; the partly built machine held in `machine` is destroyed as create
  // returns.
  auto fail = [&](std::string reason) -> std::unique_ptr<SimMachine> {
    if (error) *error = std::move(reason);
    return nullptr;
  };
  // The whole description is read and checked first: an unusable one leaves
  // nothing behind, no folder and no file.
  std::string reason;
  auto config = read_machine(description, &reason);
  if (!config) return fail(reason);

  std::unique_ptr<SimMachine> machine(
      new SimMachine(description, options, config->windows.program_files, config->gpu));
  if (!add_devices(std::move(config->devices), machine->device_tree_, &reason)) {
    return fail("machine description, " + reason);
  }
  if (!add_pci_functions(config->pci, machine->pci_, &reason)) {
    return fail("machine description, " + reason);
  }
  std::vector<std::uint64_t> occupied_slots;
  // The slot addresses taken by the storage section's NVMe controllers are handed to the slots
  // part as occupied.
  for (const auto& c : config->storage.nvme_controllers) occupied_slots.push_back(c.slot_address);
  if (!machine->pci_slots_.add(config->pci_slots, occupied_slots, machine->pci_, &reason)) {
    return fail("machine description, " + reason);
  }
  if (config->kernel_driver) {
    machine->kernel_driver_ =
        SimKernelDriver::create(*config->kernel_driver, machine->device_tree_, machine->pci_, &reason);
    if (!machine->kernel_driver_) return fail("kernel driver: " + reason);
  }
  machine->wmi_.load(config->wmi);
  machine->storage_ = SimStorage::create(config->storage, machine->state_dir());
  // A device pulled before a restart is still out of its bay.
  const std::filesystem::path bays = machine->state_dir() / "bays.yaml";
  const auto pulled = read_pulled_devices(bays, &reason);
  if (!pulled) return fail("machine state, " + reason);
  // keep_pulled_devices runs before attach, so storage already knows the pulled devices when it
  // joins the handles, device tree and events.
  machine->storage_->keep_pulled_devices(*pulled, bays);
  machine->storage_->attach(machine->handles_, machine->device_tree_, machine->device_events_);
  if (machine->kernel_driver_) {
    link_nvme_binding(*machine->storage_, *machine->kernel_driver_);
    // The driver's event that work waits for the GPU kernels.
    constexpr std::int32_t kGpuActivityCheck = 4;
    link_namespace_disks(*machine->storage_, *machine->kernel_driver_,
                         [notify = &machine->device_notify_] { notify->raise_driver_event(kGpuActivityCheck, ""); });
    machine->nvme_queues_ = std::make_unique<SimNvmeQueueService>(
        *machine->kernel_driver_, *machine->storage_, machine->clock_);
    // Each queue service is started right after it is built, while create is still wiring the rest
    // of the machine.
    machine->nvme_queues_->start();
    machine->block_queues_ = std::make_unique<SimBlockQueueService>(
        *machine->kernel_driver_, *machine->storage_, machine->clock_);
    machine->block_queues_->start();
  }

  // Paths are mapped against this machine's root from here on.
  os::set_system_root(options.root);
  std::error_code ec;
  std::filesystem::create_directories(machine->state_dir(), ec);
  if (ec) return fail("cannot create " + machine->state_dir().string() + ": " + ec.message());
  for (const auto& folder : config->windows.install_folders) {
    // The same ec is reused; create_directories clears it on success, so each check sees only its
    // own call.
    std::filesystem::create_directories(os::to_host_path(folder), ec);
    if (ec) return fail("cannot create " + folder + ": " + ec.message());
  }
  // Their files, registry.yaml and services.yaml, sit under state_dir(), created just above.
  if (!machine->registry_.load(config->registry, &reason)) return fail(reason);
  if (!machine->services_.load(&reason)) return fail(reason);
  // Runs last, once every part whose faults it registers exists.
  machine->register_faults();
  return machine;
}

SimMachine::SimMachine(MachineDescription description, SimOptions options,
                       std::string program_files, const SimGpuConfig& gpu)
    : description_(std::move(description)),
      options_(std::move(options)),
      clock_(options_.virtual_clock),
      shell_(std::make_unique<SimShell>(std::move(program_files))),
      services_(state_dir() / "services.yaml", running_image_path()),
      gpu_(std::make_unique<SimGpu>(gpu)) {
  // The lambda captures this; device_tree_ is only reached when a device open arrives, after
  // construction has finished.
  handles_.add_device_namespace([this](const OpenRequest& request, DWord* error) {
    return device_tree_.open_interface(request, error);
  });
}

SimMachine::~SimMachine() {
  if (installed_) uninstall();
}

void SimMachine::install() {
  // The root is set again, so an install maps paths against this machine's root even if another
  // machine set it since create.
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
  seams.services = &services_;
  seams.console = &console_;
  seams.notify = &device_notify_;
  seams.windows = &windows_;
  os::install(seams);
  // The GPU runtime is installed separately from the os seams; uninstall clears it by passing
  // null.
  gpu_rt::install(gpu_.get());
  installed_ = true;
}

void SimMachine::uninstall() {
  os::uninstall();
  gpu_rt::install(nullptr);
  // The system root set by install is left unchanged here.
  installed_ = false;
}

}  // namespace vorna::sim
