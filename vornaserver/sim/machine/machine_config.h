// A machine description read whole: every section a part of the simulated
// machine reads, checked before anything of the machine is built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/gpu/sim_gpu_config.h"
#include "vornaserver/sim/machine/machine_description.h"
#include "vornaserver/sim/pci/sim_pci_description.h"
#include "vornaserver/sim/pci/sim_pci_slots.h"
#include "vornaserver/sim/storage/sim_storage_description.h"
#include "vornaserver/sim/windows/sim_device_tree.h"
#include "vornaserver/sim/windows/sim_registry_description.h"
#include "vornaserver/sim/windows/sim_wmi_description.h"

namespace vorna::sim {

// The `windows` section.
struct WindowsConfig {
  std::string program_files = "C:\\Program Files";
  // Folders below "C:\" an installed product has; the machine lays them out.
  std::vector<std::string> install_folders;
  std::string windows_directory = "C:\\Windows";
};

struct MachineConfig {
  WindowsConfig windows;
  WmiConfig wmi;
  RegistryConfig registry;
  std::vector<SimDeviceSpec> devices;
  std::vector<PciFunctionConfig> pci;
  std::vector<PciSlotConfig> pci_slots;
  std::optional<KernelDriverOptions> kernel_driver;
  StorageConfig storage;
  SimGpuConfig gpu;
};

// Reads every section; nullopt with the first problem in `error` (naming the
// section, the entry and the key). A section no part reads is refused.
std::optional<MachineConfig> read_machine(const MachineDescription& description, std::string* error);

}  // namespace vorna::sim
