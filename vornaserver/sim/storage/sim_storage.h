// The storage of the simulated machine: NVMe controllers with their
// namespaces, SCSI disks and volumes, built from the description sections
// "nvme_controllers", "scsi_disks" and "volumes" (and the Windows directory
// of section "windows"). It opens them by device path for the handle table,
// answers the volume-management seam, and takes the faults tests inject.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/platform/os/volumes.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/storage/sim_disk.h"
#include "vornaserver/sim/storage/sim_fake_drive_store.h"
#include "vornaserver/sim/storage/sim_nvme.h"
#include "vornaserver/sim/storage/sim_storage_description.h"
#include "vornaserver/sim/storage/sim_storage_log.h"
#include "vornaserver/sim/storage/sim_volume.h"
#include "vornaserver/sim/windows/sim_device_events.h"
#include "vornaserver/sim/windows/sim_device_tree.h"
#include "vornaserver/sim/windows/sim_handles.h"

namespace vorna::sim {

// The volume-management calls a test can make fail.
enum class VolumeCall { kWindowsDirectory, kVolumePathName, kVolumeNameForMountPoint };

inline constexpr FaultName<VolumeCall> kVolumeCallFaultNames[] = {
    {"windows_directory", VolumeCall::kWindowsDirectory},
    {"volume_path_name", VolumeCall::kVolumePathName},
    {"volume_name_for_mount_point", VolumeCall::kVolumeNameForMountPoint},
};

class SimStorage final : public os::Volumes {
 public:
  // Builds the storage from its read description. Backing files live in
  // `state_dir`/disks, created when a disk is first used.
  static std::unique_ptr<SimStorage> create(const StorageConfig& config,
                                            const std::filesystem::path& state_dir);

  // Shows the devices in the device tree (their interfaces open them) and
  // makes volumes and "\\.\PHYSICALDRIVE<n>" openable through `handles`.
  // Interface arrivals and removals go to `events`.
  void attach(SimHandles& handles, SimDeviceTree& tree, SimDeviceEvents& events);

  std::vector<std::shared_ptr<SimNvmeController>> nvme_controllers() const;
  std::vector<std::shared_ptr<SimDisk>> disks() const;  // SCSI disks and namespace disks
  std::vector<std::shared_ptr<SimVolume>> volumes() const;
  std::shared_ptr<SimNvmeController> nvme_controller(std::string_view id) const;
  std::shared_ptr<SimDisk> disk(std::string_view id) const;

  // The faults of a device: an NVMe controller (its port, namespaces and the
  // volumes on them) or a SCSI disk, by id; null for an unknown id.
  std::shared_ptr<StorageFaults> faults(std::string_view device_id) const;
  // Surprise removal and return of a controller or disk: while removed it
  // cannot be opened, its open handles fail with error 1167, and its
  // interfaces leave the device tree (removal and arrival events follow).
  // A described device that leaves stays out across restarts of the machine
  // once keep_pulled_devices named the file.
  bool set_present(std::string_view device_id, bool present);
  // Before attach: the described devices of `pulled` start out of their bays
  // (ids the description no longer has are dropped), and every later change
  // of a described device's presence is written to `file`.
  void keep_pulled_devices(const std::set<std::string>& pulled, std::filesystem::path file);

  // A disk that comes while the machine runs (the namespace of a virtual
  // drive the kernel driver presents): it takes the lowest free disk number
  // and a PDO name of its own, shows below `parent` in the device tree, opens
  // as "\\.\PHYSICALDRIVE<n>", and its interface's arrival is raised. Its
  // bytes live in "<state>/disks/<backing_name>.img". Null with `error` set
  // when its id or interface path is taken.
  std::shared_ptr<SimDisk> add_disk(DiskConfig config, const std::string& parent,
                                    const std::string& backing_name, std::string* error);
  // Takes such a disk away: it leaves the tree, its open handles fail with
  // 1167, and its interface's removal is raised. False for an unknown id.
  bool remove_disk(std::string_view id);

  // The store of the kernel driver's fake drive `number` (below
  // kFakeDriveStores, else null): made at first ask, its file at first use.
  std::shared_ptr<SimFakeDriveStore> fake_drive(std::uint32_t number);

  // The drivers an NVMe controller can be bound to.
  SimDriverSpec inbox_nvme_driver() const;
  SimDriverSpec product_nvme_driver() const;
  // A volume-management call that a fault is due on fails with its Windows error.
  Faults<VolumeCall, DWord>& volume_faults() { return volume_faults_; }

  // os::Volumes
  bool windows_directory(os::WString& out) override;
  bool volume_path_name(os::WStringView path, os::WString& out) override;
  bool volume_name_for_mount_point(os::WStringView mount_point, os::WString& out) override;
  os::Handle find_first_volume(char* name, DWord length) override;
  bool find_next_volume(os::Handle search, char* name, DWord length) override;
  bool find_volume_close(os::Handle search) override;
  DWord get_logical_drives() override;

  // The volume with that GUID name ("\\?\Volume{...}", any letter case), or null.
  std::shared_ptr<SimVolume> volume(std::string_view name) const;
  // Lock, dismount, unlock and attribute changes, in order.
  StorageLog& log() { return *log_; }
  // Volume searches not yet closed.
  size_t open_volume_search_count() const;

  // Told of every controller whose driver changed, once the change is made.
  using BindingListener = std::function<void(const std::shared_ptr<SimNvmeController>&)>;
  void set_binding_listener(BindingListener listener);

 private:
  SimStorage() = default;
  std::shared_ptr<SimObject> open(const OpenRequest& request, DWord* error) const;
  bool volume_call_fails(VolumeCall call);
  struct VolumeSearch {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  // Writes the search's next name; false with 18 at the end, 206 when it does not fit.
  static bool next_volume_name(VolumeSearch& search, char* name, DWord length);
  // Device-tree registration (sim_storage_tree.cpp).
  void register_scsi_disks();
  void register_controller(const std::shared_ptr<SimNvmeController>& controller);
  void register_namespace_disks(const std::shared_ptr<SimNvmeController>& controller);
  void unregister_namespace_disks(const std::shared_ptr<SimNvmeController>& controller);
  DWord install_driver(const std::shared_ptr<SimNvmeController>& controller,
                       const SimDriverSpec& driver);
  void show(const std::string& instance_id, bool present);
  void post(SimDeviceEvent::Kind kind, const os::Guid& interface_class, const std::string& path);
  std::vector<std::shared_ptr<SimDisk>> disks_of(const SimNvmeController& controller) const;
  std::string next_pdo_name();  // callers hold mutex_ once the machine runs

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimNvmeController>> controllers_;
  std::vector<std::shared_ptr<SimDisk>> disks_;
  std::vector<std::shared_ptr<SimVolume>> volumes_;
  std::string windows_directory_ = "C:\\Windows";
  std::filesystem::path backing_dir_;
  std::filesystem::path fake_dir_;
  std::array<std::shared_ptr<SimFakeDriveStore>, kFakeDriveStores> fake_drives_;
  int next_pdo_ = 0x30;
  Faults<VolumeCall, DWord> volume_faults_;
  std::shared_ptr<StorageLog> log_ = std::make_shared<StorageLog>();
  std::map<os::Handle, VolumeSearch> searches_;
  os::Handle next_search_ = 0x5000;
  BindingListener binding_listener_;
  SimDeviceTree* tree_ = nullptr;
  SimDeviceEvents* events_ = nullptr;
  // The ids of the description's controllers and SCSI disks, and those of
  // them out of their bays, written to pulled_file_ (none: not kept).
  std::set<std::string> described_;
  std::mutex pulled_mutex_;
  std::set<std::string> pulled_;
  std::filesystem::path pulled_file_;
};

// Lower case, with "\\.\" written as "\\?\": the form device paths are compared in.
std::string normalized_device_path(std::string_view path);

}  // namespace vorna::sim
