// Reading the storage sections of a machine description ("nvme_controllers",
// "scsi_disks", "volumes") into the configs of the simulated devices, checked
// against each other. Paths, instance ids, disk numbers and names a section
// leaves out are built the way the host builds them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/storage/sim_disk.h"
#include "vornaserver/sim/storage/sim_nvme.h"

namespace vorna::sim {

// Device interface classes, as their GUIDs appear in interface paths.
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kStoragePortInterfaceClass = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";

struct VolumeConfig {
  std::string name;  // "\\?\Volume{...}" (no trailing backslash)
  std::vector<std::string> mount_points;
  struct Extent {
    std::string disk;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::vector<Extent> extents;
};

struct StorageConfig {
  std::string windows_directory = "C:\\Windows";
  std::vector<DiskConfig> scsi_disks;
  std::vector<NvmeControllerConfig> nvme_controllers;
  std::vector<VolumeConfig> volumes;
};

// Reads the three sections; what is wrong goes to `errors`. Every disk has
// its number once read.
StorageConfig read_storage_sections(const YAML::Node& nvme_controllers, const YAML::Node& scsi_disks,
                                    const YAML::Node& volumes, DescriptionErrors& errors);

}  // namespace vorna::sim
