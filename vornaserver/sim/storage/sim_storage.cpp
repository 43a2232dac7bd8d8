/*
 * Builds the simulated storage from its description and answers device lookups, opens and the
 * os::Volumes calls over it. create turns each SCSI disk and each NVMe namespace into a SimDisk
 * with a PDO name of its own, then builds volumes whose extents name those disks by id, so disks
 * must exist before volumes. mutex_ guards the device lists and the open volume searches, and
 * pulled_mutex_ guards the pulled set and its file; keep_pulled_devices takes mutex_ (through its
 * lookups) while holding pulled_mutex_. Each fault-checked volume call asks volume_faults_ first,
 * so a due fault fails it with its Windows error before any lookup.
 */
#include "vornaserver/sim/storage/sim_storage.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <set>

#include "vornaserver/sim/base/sim_text.h"
#include "vornaserver/sim/storage/sim_bays.h"
#include "vornaserver/sim/windows/sim_last_error.h"

namespace vorna::sim {

namespace {

// Windows paths compare without regard to case and with either separator.
std::string folded_path(os::WStringView path) { return folded_windows_path(os::to_utf8(path)); }

}  // namespace

// The literal is the four characters backslash, backslash, dot, backslash, so index 2 is the dot:
// "\\.\PhysicalDrive3" becomes "\\?\physicaldrive3", the same text as "\\?\PHYSICALDRIVE3" gives.
std::string normalized_device_path(std::string_view path) {
  std::string text = to_lower(path);
  if (text.starts_with("\\\\.\\")) text[2] = '?';
  return text;
}

std::unique_ptr<SimStorage> SimStorage::create(const StorageConfig& config,
                                               const std::filesystem::path& state_dir) {
  std::unique_ptr<SimStorage> storage(new SimStorage());
  storage->windows_directory_ = config.windows_directory;
  storage->backing_dir_ = state_dir / "disks";
  storage->fake_dir_ = state_dir / "fake_drives";
  const auto& backing_dir = storage->backing_dir_;
  // Backing files are created on first use, never here.
  for (DiskConfig d : config.scsi_disks) {
    // The loop takes each config by value so that the description is left as it was; PDO names
    // count up from next_pdo_ (0x30 at first), so the first SCSI disk gets "\Device\00000030".
    d.pdo_name = storage->next_pdo_name();
    auto backing = std::make_shared<SparseBacking>(backing_dir / (d.id + ".img"), d.size);
    storage->disks_.push_back(
        std::make_shared<SimDisk>(std::move(d), std::move(backing), std::make_shared<StorageFaults>()));
  }
  // Controller PDO names print the port in decimal: the first is "\Device\NTPNP_PCI0016", the next
  // "...0017". Namespace disks take their PDO names after all SCSI disks, and they share the
  // controller's faults and know their controller and nsid.
  int port = 0x10;
  for (NvmeControllerConfig c : config.nvme_controllers) {
    c.pdo_name = fmt::format("\\Device\\NTPNP_PCI{:04}", port++);
    auto controller = std::make_shared<SimNvmeController>(std::move(c), backing_dir);
    for (const auto& ns : controller->config().namespaces) {
      auto disk = nvme_namespace_disk(controller->config(), ns);
      disk.pdo_name = storage->next_pdo_name();
      storage->disks_.push_back(std::make_shared<SimDisk>(
          std::move(disk), controller->namespace_backing(ns.nsid), controller->faults(), controller,
          ns.nsid));
    }
    storage->controllers_.push_back(std::move(controller));
  }
  for (const auto& volume : config.volumes) {
    std::vector<VolumeExtent> extents;
    // Extents resolve their disk by id through disk(), which needs every disk already in disks_.
    for (const auto& e : volume.extents) extents.push_back({storage->disk(e.disk), e.offset, e.length});
    storage->volumes_.push_back(
        std::make_shared<SimVolume>(volume.name, volume.mount_points, std::move(extents)));
  }
  for (const auto& d : storage->disks_) d->set_log(storage->log_);
  for (const auto& v : storage->volumes_) v->set_log(storage->log_);
  // Only ids from the description go into described_, so only these are recorded in the pulled set
  // and its file.
  for (const auto& c : config.nvme_controllers) storage->described_.insert(c.id);
  for (const auto& d : config.scsi_disks) storage->described_.insert(d.id);
  return storage;
}

// Runs before attach: each described id is marked absent on its controller or disk directly, with
// no show or events; ids the description lacks are skipped and so dropped from pulled_.
void SimStorage::keep_pulled_devices(const std::set<std::string>& pulled,
                                     std::filesystem::path file) {
  std::lock_guard lock(pulled_mutex_);
  pulled_.clear();
  for (const auto& id : pulled) {
    if (!described_.contains(id)) continue;
    if (auto c = nvme_controller(id)) {
      c->set_present(false);
    } else if (auto d = disk(id)) {
      d->set_present(false);
    }
    pulled_.insert(id);
  }
  pulled_file_ = std::move(file);
}

std::shared_ptr<SimObject> SimStorage::open(const OpenRequest& request, DWord* error) const {
  // Disks and storage ports open through their interfaces in the device tree.
  const std::string path = normalized_device_path(request.path);
  std::lock_guard lock(mutex_);
  if (path.starts_with("\\\\?\\physicaldrive")) {
    // "\\?\physicaldrive" is 17 characters, so what follows is the disk number; at most 9 digits
    // keeps stoi within int.
    const std::string digits = path.substr(17);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      // A malformed number returns null without setting `error`, like a path that is not storage
      // at all.
      return nullptr;
    }
    const auto number = std::stoi(digits);
    for (const auto& d : disks_) {
      // A disk that is not visible is skipped, so its number answers file-not-found.
      if (d->config().disk_number == number && d->visible()) return d->open(request.access);
    }
    *error = os::err::kFileNotFound;
    return nullptr;
  }
  for (const auto& v : volumes_) {
    if (normalized_device_path(v->name()) == path) {
      // A volume whose name matches but is not accessible fails with file-not-found rather than
      // falling through to other namespaces.
      if (v->accessible()) return v->open(request.access);
      *error = os::err::kFileNotFound;
      return nullptr;
    }
  }
  return nullptr;  // not a storage path: let other namespaces answer
}

std::string SimStorage::next_pdo_name() { return fmt::format("\\Device\\{:08X}", next_pdo_++); }

std::vector<std::shared_ptr<SimNvmeController>> SimStorage::nvme_controllers() const {
  std::lock_guard lock(mutex_);
  return controllers_;
}

std::vector<std::shared_ptr<SimDisk>> SimStorage::disks() const {
  std::lock_guard lock(mutex_);
  return disks_;
}

std::vector<std::shared_ptr<SimVolume>> SimStorage::volumes() const {
  std::lock_guard lock(mutex_);
  return volumes_;
}

std::shared_ptr<SimNvmeController> SimStorage::nvme_controller(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : controllers_) {
    if (c->id() == id) return c;
  }
  return nullptr;
}

std::shared_ptr<SimDisk> SimStorage::disk(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : disks_) {
    if (d->id() == id) return d;
  }
  return nullptr;
}

std::shared_ptr<SimFakeDriveStore> SimStorage::fake_drive(std::uint32_t number) {
  // Checked before the lock; the store is made on first ask and the same one is returned
  // afterwards.
  if (number >= kFakeDriveStores) return nullptr;
  std::lock_guard lock(mutex_);
  auto& store = fake_drives_[number];
  if (!store) store = std::make_shared<SimFakeDriveStore>(number, fake_dir_);
  return store;
}

std::shared_ptr<StorageFaults> SimStorage::faults(std::string_view device_id) const {
  // Controller ids are searched before disk ids.
  if (auto c = nvme_controller(device_id)) return c->faults();
  if (auto d = disk(device_id)) return d->faults();
  return nullptr;
}

bool SimStorage::set_present(std::string_view device_id, bool present) {
  if (const std::string id(device_id); described_.contains(id)) {
    std::lock_guard lock(pulled_mutex_);
    // The pulled set is updated even if the device's presence does not change below; the file is
    // rewritten only when the set changed and a file was named.
    const bool changed = present ? pulled_.erase(id) != 0 : pulled_.insert(id).second;
    if (changed && !pulled_file_.empty()) write_pulled_devices(pulled_file_, pulled_);
  }
  if (auto c = nvme_controller(device_id)) {
    if (c->present() == present) return true;
    const auto disks = disks_of(*c);
    // On removal the namespace disks are hidden (and their removal counted) before the controller;
    // on return the controller is shown before its disks, so a disk is never shown while its
    // controller is hidden.
    if (!present) {
      for (const auto& d : disks) {
        show(d->config().instance_id, false);
        d->count_removal();
      }
      show(c->config().instance_id, false);
      c->set_present(false);
    } else {
      c->set_present(true);
      show(c->config().instance_id, true);
      for (const auto& d : disks) show(d->config().instance_id, true);
    }
    return true;
  }
  if (auto d = disk(device_id)) {
    if (d->present() == present) return true;
    if (!present) {
      show(d->config().instance_id, false);
      d->set_present(false);
    } else {
      d->set_present(true);
      show(d->config().instance_id, true);
    }
    return true;
  }
  // An unknown id returns false; a described id has still been recorded above.
  return false;
}

bool SimStorage::volume_call_fails(VolumeCall call) {
  const auto error = volume_faults_.take(call);
  if (!error) return false;
  os::set_last_error(*error);
  return true;
}

bool SimStorage::windows_directory(os::WString& out) {
  if (volume_call_fails(VolumeCall::kWindowsDirectory)) return false;
  std::lock_guard lock(mutex_);
  out = os::to_wide(windows_directory_);
  return succeed();
}

bool SimStorage::volume_path_name(os::WStringView path, os::WString& out) {
  if (volume_call_fails(VolumeCall::kVolumePathName)) return false;
  std::string wanted = folded_path(path);
  // The trailing backslash lets a path equal to a mount point match it. The longest folded prefix
  // wins: "c:/data/x" with "C:\" and "C:\Data\" gives "C:\Data\", returned as the mount point was
  // written.
  if (wanted.empty() || wanted.back() != '\\') wanted.push_back('\\');
  std::lock_guard lock(mutex_);
  std::string best;
  for (const auto& v : volumes_) {
    for (const auto& mp : v->mount_points()) {
      const std::string folded = folded_path(os::to_wide(mp));
      if (wanted.starts_with(folded) && folded.size() > best.size()) best = mp;
    }
  }
  if (best.empty()) {
    return fail_with(os::err::kPathNotFound);
  }
  out = os::to_wide(best);
  return succeed();
}

bool SimStorage::volume_name_for_mount_point(os::WStringView mount_point, os::WString& out) {
  if (volume_call_fails(VolumeCall::kVolumeNameForMountPoint)) return false;
  const std::string wanted = folded_path(mount_point);
  // Only a name ending in a backslash is taken as a mount point; anything else is an invalid name,
  // not a missing one.
  if (wanted.empty() || wanted.back() != '\\') {
    return fail_with(os::err::kInvalidName);
  }
  std::lock_guard lock(mutex_);
  for (const auto& v : volumes_) {
    for (const auto& mp : v->mount_points()) {
      if (folded_path(os::to_wide(mp)) == wanted) {
        out = os::to_wide(v->name() + "\\");
        return succeed();
      }
    }
  }
  return fail_with(os::err::kFileNotFound);
}

std::shared_ptr<SimVolume> SimStorage::volume(std::string_view name) const {
  const std::string wanted = normalized_device_path(name);
  std::lock_guard lock(mutex_);
  for (const auto& v : volumes_) {
    if (normalized_device_path(v->name()) == wanted) return v;
  }
  return nullptr;
}

bool SimStorage::next_volume_name(VolumeSearch& search, char* name, DWord length) {
  if (search.next >= search.names.size()) {
    return fail_with(os::err::kNoMoreFiles);
  }
  const std::string& next = search.names[search.next];
  // The buffer must hold the name and its NUL; the cursor moves only on success, so a caller can
  // retry with a larger buffer.
  if (name == nullptr || length < next.size() + 1) {
    return fail_with(os::err::kFilenameExceedsRange);
  }
  std::memcpy(name, next.c_str(), next.size() + 1);
  ++search.next;
  return succeed();
}

os::Handle SimStorage::find_first_volume(char* name, DWord length) {
  std::lock_guard lock(mutex_);
  VolumeSearch search;
  // Volumes on an offline disk are gone from the host's view.
  for (const auto& v : volumes_) {
    // Names are taken once, at find_first; volumes changing later do not alter an open search.
    if (v->accessible()) search.names.push_back(v->name() + "\\");
  }
  // With no accessible volume, or too small a buffer, the call fails and no search is kept.
  if (!next_volume_name(search, name, length)) return os::kInvalidHandle;
  const os::Handle handle = next_search_++;
  searches_.emplace(handle, std::move(search));
  return handle;
}

bool SimStorage::find_next_volume(os::Handle search, char* name, DWord length) {
  std::lock_guard lock(mutex_);
  auto it = searches_.find(search);
  if (it == searches_.end()) {
    return fail_with(os::err::kInvalidHandle);
  }
  return next_volume_name(it->second, name, length);
}

bool SimStorage::find_volume_close(os::Handle search) {
  std::lock_guard lock(mutex_);
  if (searches_.erase(search) == 0) {
    return fail_with(os::err::kInvalidHandle);
  }
  return true;
}

DWord SimStorage::get_logical_drives() {
  std::lock_guard lock(mutex_);
  DWord drives = 0;
  for (const auto& v : volumes_) {
    if (!v->accessible()) continue;
    for (const auto& mp : v->mount_points()) {
      const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(mp.empty() ? 0 : mp[0])));
      // Bit 0 is A: a mount point "d:\" sets bit 3; only an accessible volume's mount points of
      // letter and colon count.
      if (mp.size() >= 2 && mp[1] == ':' && letter >= 'A' && letter <= 'Z') drives |= 1u << (letter - 'A');
    }
  }
  log_->add("logical drives");
  return drives;
}

size_t SimStorage::open_volume_search_count() const {
  std::lock_guard lock(mutex_);
  return searches_.size();
}

}  // namespace vorna::sim
