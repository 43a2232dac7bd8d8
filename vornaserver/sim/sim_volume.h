// A volume of the simulated machine: a GUID name, the folders it is mounted
// at, and its extents on disks. A handle on the volume forwards storage
// queries to the disk beneath it, as the host's volume manager does for a
// volume on one disk, and answers the disk length with its own length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/sim/sim_disk.h"

namespace vorna::sim {

struct VolumeExtent {
  std::shared_ptr<SimDisk> disk;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class SimVolume : public std::enable_shared_from_this<SimVolume> {
 public:
  // `name` is the volume device path without the trailing backslash
  // ("\\?\Volume{...}"); mount points end in a backslash ("C:\").
  SimVolume(std::string name, std::vector<std::string> mount_points,
            std::vector<VolumeExtent> extents)
      : name_(std::move(name)), mount_points_(std::move(mount_points)), extents_(std::move(extents)) {}

  const std::string& name() const { return name_; }
  const std::vector<std::string>& mount_points() const { return mount_points_; }
  const std::vector<VolumeExtent>& extents() const { return extents_; }
  std::uint64_t length() const;
  // The one disk the volume lies on; null when it spans several or none.
  std::shared_ptr<SimDisk> single_disk() const;
  bool present() const;

  std::shared_ptr<SimObject> open();

 private:
  std::string name_;
  std::vector<std::string> mount_points_;
  std::vector<VolumeExtent> extents_;
};

}  // namespace vorna::sim
