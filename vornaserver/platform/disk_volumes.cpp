/*
 * Finds the volumes that lie on a disk and changes a disk's offline and read-only attributes
 * around them, with a disk's volumes locked and dismounted before each change. for_each_volume
 * walks every volume Windows lists, opens it and reads the disk numbers of its extents.
 * open_disk_volumes and disk_has_volume match those numbers against a disk's own device number.
 * The attribute setters open the disk, gather its volumes, and go through lock, change and unlock
 * for each attribute. get_vd_physical_drive finds the disk of a virtual drive by comparing the
 * WWID the disk reports with the drive's NQN.
 */
#include "vornaserver/platform/disk_volumes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {
namespace {

namespace storage = os::storage;

constexpr os::DWord kNameBufferSize = 1024;
constexpr os::DWord kExtentsBufferSize = 1024;
// The first four failed lock attempts are not logged, so a short wait while a volume is briefly
// busy leaves no warnings.
constexpr int kSilentLockFailures = 4;

// The disk number that volume extents refer to. An answer shorter than the structure counts as a
// failure, so `number` is written only on success.
bool read_device_number(os::Handle disk, std::uint32_t* number) {
  storage::DeviceNumber answer{};
  os::DWord returned = 0;
  if (!os::io().device_io_control(disk, storage::ioctl::kGetDeviceNumber, nullptr, 0, &answer,
                                  sizeof answer, &returned, nullptr) ||
      returned < sizeof answer) {
    return false;
  }
  *number = answer.device_number;
  return true;
}

// The disk numbers of a volume's extents; only whole extents of the answer count.
bool read_extent_disks(os::Handle volume, std::vector<std::uint32_t>* disks) {
  std::array<std::uint8_t, kExtentsBufferSize> buffer{};
  os::DWord returned = 0;
  if (!os::io().device_io_control(volume, storage::ioctl::kGetVolumeDiskExtents, nullptr, 0,
                                  buffer.data(), kExtentsBufferSize, &returned, nullptr)) {
    return false;
  }
  storage::VolumeDiskExtentsHeader header{};
  std::memcpy(&header, buffer.data(), sizeof header);
  // Only whole extents after the header count. For example, a reply two and a half extents long
  // past kFirstExtentOffset gives room 2, and a header count of 5 is then cut to 2.
  const std::size_t room = returned > storage::kFirstExtentOffset
                               ? (returned - storage::kFirstExtentOffset) / sizeof(storage::DiskExtent)
                               : 0;
  const std::size_t count = std::min<std::size_t>(header.number_of_disk_extents, room);
  for (std::size_t i = 0; i < count; ++i) {
    storage::DiskExtent extent{};
    std::memcpy(&extent, buffer.data() + storage::kFirstExtentOffset + i * sizeof extent,
                sizeof extent);
    disks->push_back(extent.disk_number);
  }
  return true;
}

// Opens every volume (without the trailing backslash of its name) with
// `access` and `flags`, and calls `visit` with it and the disks its extents
// lie on (none when they cannot be read). A volume that does not open, or
// whose extents cannot be read, is logged.
void for_each_volume(
    os::DWord access, os::DWord flags,
    const std::function<void(UniqueHandle&, const std::vector<std::uint32_t>&)>& visit) {
  auto& volumes = os::volumes();
  std::array<char, kNameBufferSize> name{};
  const os::Handle search = volumes.find_first_volume(name.data(), kNameBufferSize);
  if (search == os::kInvalidHandle) return;
  do {
    // The name is copied before the buffer is zeroed, so no tail of a longer earlier name remains
    // behind the next one.
    std::string text(name.data());
    if (!text.empty() && text.back() == '\\') text.pop_back();
    name.fill(0);
    UniqueHandle volume(os::io().create_file(text, access, os::share::kRead | os::share::kWrite,
                                             os::disposition::kOpenExisting, flags));
    if (!volume) {
      spdlog::error("open {} failed. last error = 0x{:08X}", text, os::get_last_error());
      // In a do-while loop, `continue` jumps to the condition, so the search still moves on to the
      // next volume.
      continue;
    }
    std::vector<std::uint32_t> disks;
    if (!read_extent_disks(volume.get(), &disks)) {
      spdlog::error("{} IOCTL failed. last error = 0x{:08X}", text, os::get_last_error());
    }
    // Called even when the extents could not be read, with an empty list, so the caller sees the
    // volume but never matches it to a disk.
    visit(volume, disks);
  } while (volumes.find_next_volume(search, name.data(), kNameBufferSize));
  // Reached only after the search handle was opened; an empty search returns above without a
  // handle to close.
  volumes.find_volume_close(search);
}

UniqueHandle open_disk(const std::string& path, os::DWord access) {
  return UniqueHandle(os::io().create_file(path, access, os::share::kRead | os::share::kWrite,
                                           os::disposition::kOpenExisting, 0));
}

// The disk whose attributes are to change; a failure is logged.
UniqueHandle open_disk_to_change(const std::string& path) {
  UniqueHandle disk = open_disk(path, os::access::kGenericRead | os::access::kGenericWrite);
  if (!disk) spdlog::debug("failed to open devpath[{}] LastError={}", path, os::get_last_error());
  return disk;
}

// Unlocks every volume and lets Windows look at its drive letters again.
void unlock_volumes(const std::vector<UniqueHandle>& volumes) {
  for (const auto& volume : volumes) {
    os::DWord returned = 0;
    os::io().device_io_control(volume.get(), storage::ioctl::kUnlockVolume, nullptr, 0, nullptr, 0,
                               &returned, nullptr);
    // Called once for each volume, after that volume's unlock.
    os::volumes().get_logical_drives();
  }
}

void lock_and_dismount_all(const std::vector<UniqueHandle>& volumes) {
  for (const auto& volume : volumes) lock_and_dismount_volume(volume.get());
}

// Sets or clears one attribute, logging a refusal with `text` ("Set {} readonly failed...").
void change_attribute(os::Handle disk, std::uint64_t mask, bool set, const std::string& path,
                      const char* verb, const char* attribute) {
  // A success returns quietly; only a refusal is logged, and the caller goes on either way.
  if (set_disk_attribute(disk, mask, set)) return;
  spdlog::error("{} {} {} failed. last error = 0x{:08X}", verb, path, attribute,
                os::get_last_error());
}

}  // namespace

std::vector<UniqueHandle> open_disk_volumes(os::Handle disk) {
  std::vector<UniqueHandle> found;
  std::uint32_t number = 0;
  // Without the disk's number no extent can be matched, so no volume is opened.
  if (!read_device_number(disk, &number)) return found;
  for_each_volume(os::access::kGenericRead, 0,
                  [&](UniqueHandle& volume, const std::vector<std::uint32_t>& disks) {
                    if (std::find(disks.begin(), disks.end(), number) != disks.end()) {
                      // The handle is moved out of for_each_volume, so it stays open in `found`. A
                      // volume that does not match closes when the visit ends.
                      found.push_back(std::move(volume));
                    }
                  });
  return found;
}

void lock_and_dismount_volume(os::Handle volume) {
  // A volume that stays in use is given up on after a bounded wait: the
  // callers hold the service lock and go on with the attribute change.
  bool locked = false;
  // With 50 attempts and 100 ms between them, the wait is at most 49 pauses, about 4.9 seconds. No
  // pause follows the last attempt.
  for (int attempt = 1; attempt <= kLockVolumeAttempts && !locked; ++attempt) {
    os::DWord returned = 0;
    locked = os::io().device_io_control(volume, storage::ioctl::kLockVolume, nullptr, 0, nullptr,
                                        0, &returned, nullptr);
    if (locked) break;
    if (attempt > kSilentLockFailures) {
      spdlog::warn("lock volume failed. last error = 0x{:08X}", os::get_last_error());
    }
    if (attempt < kLockVolumeAttempts) {
      os::clock().sleep(std::chrono::milliseconds(kLockVolumePauseMs));
    }
  }
  if (!locked) spdlog::error("lock volume gave up after {} attempts", kLockVolumeAttempts);
  // Dismounting flushes the file system before the disk changes under it.
  os::DWord returned = 0;
  // The dismount is sent even when the lock was never obtained.
  os::io().device_io_control(volume, storage::ioctl::kDismountVolume, nullptr, 0, nullptr, 0,
                             &returned, nullptr);
}

bool set_disk_attribute(os::Handle disk, std::uint64_t mask, bool set) {
  storage::SetDiskAttributes request{};
  request.version = storage::kSetDiskAttributesVersion;
  // Zero asks for a change that does not persist.
  request.persist = 0;
  // Only the bits in `mask` are touched. Setting writes them as ones and clearing writes them as
  // zeros, so other attributes keep their values.
  request.attributes = set ? mask : 0;
  request.attributes_mask = mask;
  os::DWord returned = 0;
  return os::io().device_io_control(disk, storage::ioctl::kSetDiskAttributes, &request,
                                    sizeof request, nullptr, 0, &returned, nullptr);
}

int set_disk_offline(const std::string& path, bool offline) {
  UniqueHandle disk = open_disk_to_change(path);
  if (!disk) return -os::kEAGAIN;
  const auto volumes = open_disk_volumes(disk.get());
  if (offline) {
    // Each attribute change has its own round of lock, dismount and unlock. The volumes are locked
    // again before the offline bit is set.
    lock_and_dismount_all(volumes);
    change_attribute(disk.get(), storage::kDiskAttributeReadOnly, true, path, "Set", "readonly");
    unlock_volumes(volumes);
    lock_and_dismount_all(volumes);
    change_attribute(disk.get(), storage::kDiskAttributeOffline, true, path, "Set", "offline");
    unlock_volumes(volumes);
  } else {
    // Bringing the disk online leaves the volumes alone: neither attribute is changed with them
    // locked.
    change_attribute(disk.get(), storage::kDiskAttributeReadOnly, false, path, "Clear", "readonly");
    change_attribute(disk.get(), storage::kDiskAttributeOffline, false, path, "Set", "online");
  }
  return 0;
}

int get_disk_attributes(const std::string& path, std::uint64_t* attributes) {
  UniqueHandle disk = open_disk(path, os::access::kGenericRead);
  if (!disk) {
    spdlog::debug("failed to open devpath[{}] LastError={}", path, os::get_last_error());
    return -os::kEAGAIN;
  }
  storage::GetDiskAttributes answer{};
  os::DWord returned = 0;
  if (!os::io().device_io_control(disk.get(), storage::ioctl::kGetDiskAttributes, nullptr, 0,
                                  &answer, sizeof answer, &returned, nullptr) ||
      returned < sizeof answer) {
    spdlog::error("Get {} attributes failed. last error = 0x{:08X}", path, os::get_last_error());
    return -os::kEIO;
  }
  *attributes = answer.attributes;
  return 0;
}

int restore_disk_attributes(const std::string& path, std::uint64_t attributes) {
  UniqueHandle disk = open_disk_to_change(path);
  if (!disk) return -os::kEAGAIN;
  // Both bits are written in one request, and no other bit is touched. For example, `attributes`
  // with offline set and read-only clear sets offline and clears read-only together.
  constexpr std::uint64_t kKept = storage::kDiskAttributeOffline | storage::kDiskAttributeReadOnly;
  storage::SetDiskAttributes request{};
  request.version = storage::kSetDiskAttributesVersion;
  request.attributes = attributes & kKept;
  request.attributes_mask = kKept;
  os::DWord returned = 0;
  if (!os::io().device_io_control(disk.get(), storage::ioctl::kSetDiskAttributes, &request,
                                  sizeof request, nullptr, 0, &returned, nullptr)) {
    spdlog::error("Restore {} attributes failed. last error = 0x{:08X}", path,
                  os::get_last_error());
    return -os::kEIO;
  }
  return 0;
}

int set_disk_readonly(const std::string& path, bool readonly) {
  UniqueHandle disk = open_disk_to_change(path);
  if (!disk) return -os::kEAGAIN;
  const auto volumes = open_disk_volumes(disk.get());
  // Writable before the volumes are locked, read-only while they are.
  if (!readonly) {
    change_attribute(disk.get(), storage::kDiskAttributeReadOnly, false, path, "Clear", "readonly");
  }
  lock_and_dismount_all(volumes);
  if (readonly) {
    change_attribute(disk.get(), storage::kDiskAttributeReadOnly, true, path, "Set", "readonly");
  }
  // The volumes are unlocked in both directions, even when the attribute change was refused.
  unlock_volumes(volumes);
  return 0;
}

bool disk_has_volume(const std::string& path) {
  std::vector<std::uint32_t> disks;
  // Access 0 with backup semantics opens each volume only to query it, without data access. The
  // disk numbers of all volumes are gathered before the disk itself is opened.
  for_each_volume(0, os::file_flag::kBackupSemantics,
                  [&](UniqueHandle&, const std::vector<std::uint32_t>& on) {
                    disks.insert(disks.end(), on.begin(), on.end());
                  });

  UniqueHandle disk = open_disk(path, os::access::kGenericRead);
  if (!disk) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, os::get_last_error());
    // When the disk cannot be checked, the answer is true, so the disk is not claimed.
    return true;
  }
  std::uint32_t number = 0;
  if (!read_device_number(disk.get(), &number)) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, os::get_last_error());
    return true;
  }
  return std::find(disks.begin(), disks.end(), number) != disks.end();
}

int get_vd_physical_drive(const std::string& nqn, std::string& path) {
  // A path left from an earlier search must never pass for this one's answer.
  path.clear();
  std::set<std::string> disks;
  list_disk_paths(disks, true, false);
  // The set is sorted, so the first path in that order whose WWID matches is the one returned.
  for (const auto& candidate : disks) {
    const UniqueHandle disk = try_open_device_path(candidate);
    if (!disk) continue;
    std::string wwid;
    if (scsi_get_dev_wwid(disk.get(), wwid) != 0 || !match_vd_wwid(wwid, nqn)) continue;
    std::uint32_t number = 0;
    if (read_device_number(disk.get(), &number)) {
      path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
    } else {
      spdlog::error("error: {}", os::get_last_error());
      // The interface path still identifies the matched disk, so the search counts as a success.
      path = candidate;
    }
    return 0;
  }
  path = kNoDiskPath;
  return -os::kENOENT;
}

bool match_vd_wwid(const std::string& wwid, const std::string& nqn) {
  if (wwid.empty() || nqn.empty()) return false;
  if (wwid == nqn) return true;
  // The first characters of both strings are skipped and the rest are compared. For example, the
  // WWID "iqn.x" matches the NQN "nqn.x".
  if (wwid.front() == 'i' && nqn.size() > 1 && wwid.compare(1, std::string::npos, nqn, 1) == 0) {
    return true;
  }
  // The first 12 characters are skipped, and the rest must equal the whole NQN. A WWID of exactly
  // 12 characters leaves an empty rest, which never matches a non-empty NQN.
  return wwid.size() >= 12 && wwid.compare(12, std::string::npos, nqn) == 0;
}

}  // namespace vorna
