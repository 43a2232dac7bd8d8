// A volume of the simulated machine: a GUID name, the folders it is mounted
// at, and its extents on disks. A handle on the volume forwards storage
// queries to the disk beneath it, as the host's volume manager does for a
// volume on one disk, and answers the disk length with its own length.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/storage/sim_disk.h"
#include "vornaserver/sim/storage/sim_storage_log.h"

namespace vorna::sim {

struct VolumeExtent {
  std::shared_ptr<SimDisk> disk;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The requests of a volume a test can make fail.
enum class VolumeRequest { kLock };

inline constexpr FaultName<VolumeRequest> kVolumeFaultNames[] = {{"lock", VolumeRequest::kLock}};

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
  // Whether the host shows the volume: present, and no disk under it offline.
  bool accessible() const;

  // A new handle on the volume, opened with `access` (0: for queries only).
  std::shared_ptr<SimObject> open(DWord access = os::access::kGenericRead);

  // The file system's state: one handle at a time may hold the volume locked;
  // a dismounted volume mounts again when it is next opened.
  bool locked() const;
  bool mounted() const;
  // Fault injection: a lock request a fault is due on is refused with the
  // fault's error (5 for a volume with files open).
  Faults<VolumeRequest, DWord>& faults() { return faults_; }
  void set_log(std::shared_ptr<StorageLog> log);

  // The requests of the volume's handles; `owner` is the asking handle.
  DWord lock(const void* owner);
  DWord unlock(const void* owner);
  void dismount();
  void release(const void* owner);  // the handle closes
  void remount_if_dismounted();

 private:
  void record(const std::string& what) const;

  std::string name_;
  std::vector<std::string> mount_points_;
  std::vector<VolumeExtent> extents_;
  mutable std::mutex mutex_;
  const void* lock_owner_ = nullptr;
  bool mounted_ = true;
  Faults<VolumeRequest, DWord> faults_;
  std::shared_ptr<StorageLog> log_;
};

}  // namespace vorna::sim
