/*
 * Reads a whole machine description into one MachineConfig. read_machine first reports every
 * top-level key that no kParts entry lists, then runs each part's reader in table order; each
 * reader fills its own field and adds its problems to one shared DescriptionErrors. Only after
 * every part has read does it decide, reporting the first problem. Table order matters where one
 * part uses another's result: the storage reader copies the windows directory, so the windows
 * entry must come before it.
 */
#include "vornaserver/sim/machine/machine_config.h"

#include <fmt/format.h>

#include <initializer_list>

#include "vornaserver/sim/machine/sim_gpu_description.h"
#include "vornaserver/sim/windows/device_tree_description.h"

namespace vorna::sim {
namespace {

// Absent keys keep WindowsConfig's defaults. A folder not below the system drive is reported but
// stays in install_folders; the recorded error fails the whole read afterwards.
WindowsConfig read_windows_section(const YAML::Node& section, DescriptionErrors& errors) {
  WindowsConfig config;
  read_section_map(section, "windows", errors, [&](DescriptionMap& m) {
    config.program_files = m.text("program_files", config.program_files);
    config.install_folders = m.texts("install_folders");
    for (const auto& folder : config.install_folders) {
      if (!is_folder_below_system_drive(folder)) {
        m.fail("install_folders", fmt::format("'{}' is not a folder below C:\\ without '.' or '..' steps", folder));
      }
    }
    config.windows_directory = m.text("windows_directory", config.windows_directory);
  });
  return config;
}

// One part of the machine: the sections it reads and how.
struct PartReader {
  // The section names this part reads; is_known_section accepts exactly the names listed across
  // the table.
  std::initializer_list<const char*> sections;
  void (*read)(const MachineDescription& description, MachineConfig& config, DescriptionErrors& errors);
};

const PartReader kParts[] = {
    {{"windows"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.windows = read_windows_section(d.section("windows"), e);
     }},
    {{"wmi"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.wmi = read_wmi_section(d.section("wmi"), e);
     }},
    {{"registry"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.registry = read_registry_keys(d.section("registry"), "section registry", e);
     }},
    {{"devices"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.devices = read_devices_section(d.section("devices"), e);
     }},
    {{"pci"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.pci = read_pci_section(d.section("pci"), e);
     }},
    {{"pci_slots"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.pci_slots = read_pci_slots_section(d.section("pci_slots"), e);
     }},
    {{"kernel_driver"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.kernel_driver = SimKernelDriver::read_options(d.section("kernel_driver"), e);
     }},
    {{"nvme_controllers", "scsi_disks", "volumes"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.storage = read_storage_sections(d.section("nvme_controllers"), d.section("scsi_disks"),
                                         d.section("volumes"), e);
       // Relies on the windows entry having run earlier; placed above it, this would copy the
       // default "C:\Windows" instead of the described directory.
       c.storage.windows_directory = c.windows.windows_directory;
     }},
    {{"gpu"},
     [](const MachineDescription& d, MachineConfig& c, DescriptionErrors& e) {
       c.gpu = read_gpu_section(d.section("gpu"), e);
     }},
};

bool is_known_section(std::string_view name) {
  for (const auto& part : kParts) {
    for (const char* section : part.sections) {
      if (name == section) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<MachineConfig> read_machine(const MachineDescription& description, std::string* error) {
  DescriptionErrors errors;
  // A null root (an empty document) is not a map, so no key is checked and every part reads an
  // undefined section.
  if (description.root().IsMap()) {
    for (const auto& entry : description.root()) {
      // A non-scalar key reads as '?', which no part lists, so it is reported as unknown.
      const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "?";
      if (!is_known_section(name)) errors.add(fmt::format("unknown section '{}'", name));
    }
  }
  MachineConfig config;
  for (const auto& part : kParts) part.read(description, config, errors);
  if (errors.any()) {
    if (error) *error = "machine description, " + errors.first();
    return std::nullopt;
  }
  return config;
}

}  // namespace vorna::sim
