/*
 * Simulates a volume's handles and its lock and mount state. open() first remounts an accessible
 * dismounted volume, then returns a VolumeHandle that keeps the volume alive through a shared
 * pointer. The handle's ioctl answers extent, length, lock, unlock and dismount requests itself,
 * and forwards storage property requests to the one disk beneath the volume. Lock ownership is
 * keyed by the asking handle's address, and the handle's destructor calls release(). The lock
 * owner, the mounted flag and the log are guarded by mutex_.
 */
#include "vornaserver/sim/storage/sim_volume.h"

#include <cstring>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/sim/storage/sim_storage_handle.h"

namespace vorna::sim {

namespace storage = os::storage;

namespace {

class VolumeHandle final : public SimObject {
 public:
  VolumeHandle(std::shared_ptr<SimVolume> volume, DWord access)
      : volume_(std::move(volume)), access_(access) {}
  // Drops the volume lock if this handle still holds it; a handle that holds no lock changes
  // nothing.
  ~VolumeHandle() override { volume_->release(this); }

  IoResult ioctl(DWord code, const void* in, DWord in_size, void* out, DWord out_size,
                 bool overlapped) override {
    // Checked before every code: if any disk under the volume is absent, every request fails,
    // locks and dismounts included.
    if (!volume_->present()) return IoResult::fail(os::err::kDeviceNotConnected);
    switch (code) {
      case storage::ioctl::kGetVolumeDiskExtents:
        return extents(out, out_size);
      case storage::ioctl::kLockVolume:
        // Locking takes a handle opened for reading or writing.
        if ((access_ & (os::access::kGenericRead | os::access::kGenericWrite)) == 0) {
          return IoResult::fail(os::err::kAccessDenied);
        }
        return done(volume_->lock(this));
      case storage::ioctl::kUnlockVolume:
        return done(volume_->unlock(this));
      case storage::ioctl::kDismountVolume:
        if ((access_ & (os::access::kGenericRead | os::access::kGenericWrite)) == 0) {
          return IoResult::fail(os::err::kAccessDenied);
        }
        // Only clears the mounted flag: a held lock stays with its owner, and the next open()
        // mounts the volume again if it is accessible.
        volume_->dismount();
        return IoResult::ok(0);
      default:
        break;
    }
    // The length reported is the sum of the extents' lengths; for example, extents of 100 and 50
    // bytes give 150.
    if (code == storage::ioctl::kDiskGetLengthInfo) {
      if (out == nullptr || out_size < sizeof(storage::LengthInformation)) {
        return IoResult::fail(os::err::kInsufficientBuffer);
      }
      const storage::LengthInformation info{static_cast<std::int64_t>(volume_->length())};
      std::memcpy(out, &info, sizeof(info));
      return IoResult::ok(sizeof(info));
    }
    if (code != storage::ioctl::kQueryProperty && code != storage::ioctl::kSetProperty) {
      return IoResult::fail(os::err::kInvalidFunction);
    }
    // Storage queries reach the disk only when the volume lies on one disk.
    const auto disk = volume_->single_disk();
    if (!disk) return IoResult::fail(os::err::kInvalidFunction);
    // A new handle on the disk is opened for each request, and the caller's buffers are passed on
    // unchanged.
    return disk->open()->ioctl(code, in, in_size, out, out_size, overlapped);
  }
  DWord numa_node(std::uint16_t* node) override {
    const auto disk = volume_->single_disk();
    // A volume across several disks, or on none, reports no node, and *node is left as it was.
    if (!disk) return os::err::kInvalidFunction;
    *node = disk->config().numa_node;
    return os::err::kSuccess;
  }

 private:
  static IoResult done(DWord error) {
    return error == os::err::kSuccess ? IoResult::ok(0) : IoResult::fail(error);
  }

  // VOLUME_DISK_EXTENTS: too small for one extent fails; too small for all
  // of them gives the count and ERROR_MORE_DATA.
  IoResult extents(void* out, DWord out_size) {
    if (out == nullptr || out_size < storage::kVolumeDiskExtentsSize) {
      return IoResult::fail(os::err::kInsufficientBuffer);
    }
    const auto& list = volume_->extents();
    storage::VolumeDiskExtentsHeader header{static_cast<std::uint32_t>(list.size()), 0};
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::memcpy(bytes, &header, sizeof header);
    // For three extents, needed is kFirstExtentOffset + 3 * sizeof(DiskExtent). A smaller buffer
    // still receives the header with the count 3, so the caller can size its next buffer.
    const std::size_t needed = storage::kFirstExtentOffset + list.size() * sizeof(storage::DiskExtent);
    if (out_size < needed) return IoResult{os::err::kMoreData, static_cast<DWord>(sizeof header), false};
    for (std::size_t i = 0; i < list.size(); ++i) {
      const storage::DiskExtent extent{
          static_cast<std::uint32_t>(list[i].disk->config().disk_number), 0,
          static_cast<std::int64_t>(list[i].offset), static_cast<std::int64_t>(list[i].length)};
      std::memcpy(bytes + storage::kFirstExtentOffset + i * sizeof extent, &extent, sizeof extent);
    }
    return IoResult::ok(static_cast<DWord>(needed));
  }

  std::shared_ptr<SimVolume> volume_;
  DWord access_;
};

}  // namespace

std::uint64_t SimVolume::length() const {
  std::uint64_t total = 0;
  for (const auto& e : extents_) total += e.length;
  return total;
}

// Null both for extents on two disks and for no extents at all; several extents on the same disk
// still give that disk.
std::shared_ptr<SimDisk> SimVolume::single_disk() const {
  std::shared_ptr<SimDisk> disk;
  for (const auto& e : extents_) {
    if (disk && e.disk != disk) return nullptr;
    disk = e.disk;
  }
  return disk;
}

bool SimVolume::present() const {
  for (const auto& e : extents_) {
    if (!e.disk->present()) return false;
  }
  return true;
}

bool SimVolume::accessible() const {
  if (!present()) return false;
  for (const auto& e : extents_) {
    if (e.disk->offline()) return false;
  }
  return true;
}

std::shared_ptr<SimObject> SimVolume::open(DWord access) {
  // Runs before the handle exists, so any open, whatever its access, brings an accessible
  // dismounted volume back as mounted.
  remount_if_dismounted();
  return std::make_shared<VolumeHandle>(shared_from_this(), access);
}

bool SimVolume::locked() const {
  std::lock_guard lock(mutex_);
  return lock_owner_ != nullptr;
}

bool SimVolume::mounted() const {
  std::lock_guard lock(mutex_);
  return mounted_;
}

void SimVolume::set_log(std::shared_ptr<StorageLog> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

// Reads log_ without taking mutex_; each caller in this file already holds it.
void SimVolume::record(const std::string& what) const {
  if (log_) log_->add(what + " " + name_);
}

DWord SimVolume::lock(const void* owner) {
  std::lock_guard lock(mutex_);
  // A due fault is consumed first and wins over the ownership check, so it refuses even a lock the
  // asking handle could otherwise take.
  DWord refusal = faults_.take_or(VolumeRequest::kLock, os::err::kSuccess);
  // The current owner asking again succeeds; only a different handle is refused.
  if (refusal == os::err::kSuccess && lock_owner_ != nullptr && lock_owner_ != owner) {
    refusal = os::err::kAccessDenied;
  }
  if (refusal != os::err::kSuccess) {
    record("lock refused");
    return refusal;
  }
  lock_owner_ = owner;
  record("lock");
  return os::err::kSuccess;
}

DWord SimVolume::unlock(const void* owner) {
  std::lock_guard lock(mutex_);
  // A handle that is not the owner, including when no one holds the lock, gets kNotLocked, and the
  // owner is kept.
  if (lock_owner_ != owner) return os::err::kNotLocked;
  lock_owner_ = nullptr;
  record("unlock");
  return os::err::kSuccess;
}

void SimVolume::dismount() {
  std::lock_guard lock(mutex_);
  mounted_ = false;
  record("dismount");
}

void SimVolume::release(const void* owner) {
  std::lock_guard lock(mutex_);
  if (lock_owner_ != owner) return;
  lock_owner_ = nullptr;
  record("unlock on close");
}

void SimVolume::remount_if_dismounted() {
  // accessible() takes no lock, so it is called before mutex_ is taken; an inaccessible volume
  // keeps its current mounted state.
  if (!accessible()) return;
  std::lock_guard lock(mutex_);
  mounted_ = true;
}

}  // namespace vorna::sim
