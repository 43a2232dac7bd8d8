// Reading the storage sections of a machine description into the configs
// of the simulated devices. Paths, instance ids and names a section leaves
// out are built the way the host builds them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "vornaserver/sim/sim_disk.h"
#include "vornaserver/sim/sim_nvme.h"

namespace vorna::sim {

// Device interface classes, as their GUIDs appear in interface paths.
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kStoragePortInterfaceClass = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// A description entry that cannot be used; the message names it.
struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

NvmeControllerConfig parse_nvme_controller(const YAML::Node& node, std::size_t index);
DiskConfig parse_scsi_disk(const YAML::Node& node, std::size_t index);
VolumeConfig parse_volume(const YAML::Node& node, std::size_t index);

}  // namespace vorna::sim
