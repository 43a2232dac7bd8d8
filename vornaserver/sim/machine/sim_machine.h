// The simulated machine: one state behind every seam. Built from a machine
// description; installing it makes it the machine the server runs on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/faults/fault_board.h"
#include "vornaserver/sim/gpu/sim_gpu.h"
#include "vornaserver/sim/machine/machine_description.h"
#include "vornaserver/sim/pci/sim_pci.h"
#include "vornaserver/sim/pci/sim_pci_slots.h"
#include "vornaserver/sim/storage/sim_block_queue_service.h"
#include "vornaserver/sim/storage/sim_nvme_queue_service.h"
#include "vornaserver/sim/storage/sim_storage.h"
#include "vornaserver/sim/windows/sim_clock.h"
#include "vornaserver/sim/windows/sim_console.h"
#include "vornaserver/sim/windows/sim_device_events.h"
#include "vornaserver/sim/windows/sim_device_notify.h"
#include "vornaserver/sim/windows/sim_device_tree.h"
#include "vornaserver/sim/windows/sim_handles.h"
#include "vornaserver/sim/windows/sim_message_windows.h"
#include "vornaserver/sim/windows/sim_processes.h"
#include "vornaserver/sim/windows/sim_registry.h"
#include "vornaserver/sim/windows/sim_service_manager.h"
#include "vornaserver/sim/windows/sim_shell.h"
#include "vornaserver/sim/windows/sim_wmi.h"

namespace vorna::sim {

struct SimOptions {
  // The folder standing for "C:\"; the machine keeps its own state in "<root>/sim".
  std::filesystem::path root;
  // Virtual time: sleeps return at once (tests).
  bool virtual_clock = false;
};

class SimMachine {
 public:
  // Builds the machine; nullopt-like null with `error` set when the
  // description is unusable or the root cannot be laid out.
  static std::unique_ptr<SimMachine> create(const MachineDescription& description,
                                            const SimOptions& options, std::string* error);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Makes this machine the one behind every seam (and the path mapper's root).
  void install();
  // Removes it again; also done by the destructor while installed.
  void uninstall();

  const MachineDescription& description() const { return description_; }
  const std::filesystem::path& root() const { return options_.root; }
  // "<root>/sim": drive backing files, registry values, installed services.
  std::filesystem::path state_dir() const { return options_.root / "sim"; }

  SimClock& clock() { return clock_; }
  SimShell& shell() { return *shell_; }
  SimHandles& handles() { return handles_; }
  SimProcesses& processes() { return processes_; }
  SimWmi& wmi() { return wmi_; }
  SimRegistry& registry() { return registry_; }
  SimDeviceTree& device_tree() { return device_tree_; }
  SimStorage& storage() { return *storage_; }
  // Interface arrivals and removals, delivered on the machine's event thread.
  SimDeviceEvents& device_events() { return device_events_; }
  SimPciBus& pci() { return pci_; }
  // The PCIe slots (their downstream ports live on pci()).
  SimPciSlots& pci_slots() { return pci_slots_; }
  // Null when the description has no `kernel_driver` section.
  SimKernelDriver* kernel_driver() { return kernel_driver_.get(); }
  // The NVMe controllers serving their I/O queues; null without a kernel driver.
  SimNvmeQueueService* nvme_queues() { return nvme_queues_.get(); }
  // The kernel driver serving its block devices' and fake drives' queues;
  // null without a kernel driver.
  SimBlockQueueService* block_queues() { return block_queues_.get(); }
  // The machine's GPU (a machine without one answers as a host without a GPU).
  SimGpu& gpu() { return *gpu_; }
  // The service control manager with its event log, and the console.
  SimServiceManager& service_manager() { return services_; }
  SimConsole& console() { return console_; }
  // Hidden message windows and their threads' queues.
  SimMessageWindows& message_windows() { return windows_; }
  // Device-notification registrations and their delivery to the service or a window.
  SimDeviceNotify& device_notify() { return device_notify_; }
  // Every injectable fault of the machine, by the names control lines use.
  FaultBoard& faults() { return faults_; }

 private:
  SimMachine(MachineDescription description, SimOptions options, std::string program_files,
             const SimGpuConfig& gpu);
  // Puts every part's faults on the board (sim_machine_faults.cpp).
  void register_faults();

  MachineDescription description_;
  SimOptions options_;
  SimClock clock_;
  std::unique_ptr<SimShell> shell_;
  SimHandles handles_;
  SimProcesses processes_{handles_};
  SimWmi wmi_;
  SimRegistry registry_{state_dir() / "registry.yaml"};
  SimServiceManager services_;
  SimConsole console_;
  SimMessageWindows windows_;
  SimDeviceTree device_tree_;
  std::unique_ptr<SimStorage> storage_;
  SimDeviceEvents device_events_;
  // After the events and the manager it delivers to.
  SimDeviceNotify device_notify_{device_events_, services_, windows_};
  // Before pci_: the bus's write hooks point into the slots, so the bus goes first.
  SimPciSlots pci_slots_;
  SimPciBus pci_;
  std::shared_ptr<SimKernelDriver> kernel_driver_;
  // After the driver and the storage it reads: its thread stops first.
  std::unique_ptr<SimNvmeQueueService> nvme_queues_;
  std::unique_ptr<SimBlockQueueService> block_queues_;
  std::unique_ptr<SimGpu> gpu_;
  FaultBoard faults_;
  bool installed_ = false;
};

}  // namespace vorna::sim
