/*
 * Models a volume made of disk extents. Its length is the sum of its extents, and it is present
 * only while every extent's disk is. A handle answers the length query from the volume itself.
 * Property queries and sets are forwarded to a fresh handle on the volume's only disk, and every
 * other control code fails. A volume spanning several disks refuses storage queries and NUMA
 * lookups.
 */
#include "vornaserver/sim/sim_volume.h"

#include <cstring>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/sim/sim_storage_handle.h"

namespace vorna::sim {

namespace storage = os::storage;

namespace {

class VolumeHandle final : public SimObject {
 public:
  explicit VolumeHandle(std::shared_ptr<SimVolume> volume) : volume_(std::move(volume)) {}

  IoResult ioctl(DWord code, const void* in, DWord in_size, void* out, DWord out_size,
                 bool overlapped) override {
    // A pulled disk under any extent makes every request fail. A volume with no extents counts as
    // present.
    if (!volume_->present()) return IoResult::fail(os::err::kDeviceNotConnected);
    if (code == storage::ioctl::kDiskGetLengthInfo) {
      if (out == nullptr || out_size < sizeof(storage::LengthInformation)) {
        return IoResult::fail(os::err::kInsufficientBuffer);
      }
      // The length comes from the extents, not the disk. Extents of 1 GiB and 512 MiB answer 1.5
      // GiB even on a larger disk.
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
    // The forwarded request goes through a new disk handle, so the disk's own checks and faults
    // apply to it.
    return disk->open()->ioctl(code, in, in_size, out, out_size, overlapped);
  }
  DWord numa_node(std::uint16_t* node) override {
    const auto disk = volume_->single_disk();
    if (!disk) return os::err::kInvalidFunction;
    *node = disk->config().numa_node;
    return os::err::kSuccess;
  }

 private:
  std::shared_ptr<SimVolume> volume_;
};

}  // namespace

std::uint64_t SimVolume::length() const {
  std::uint64_t total = 0;
  for (const auto& e : extents_) total += e.length;
  return total;
}

std::shared_ptr<SimDisk> SimVolume::single_disk() const {
  std::shared_ptr<SimDisk> disk;
  for (const auto& e : extents_) {
    // Disks are compared as pointers. Extents on A, A give A; extents on A, B give null; no
    // extents give null.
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

std::shared_ptr<SimObject> SimVolume::open() {
  // shared_from_this requires the volume to be owned by a shared_ptr already. The handle then
  // keeps the volume alive.
  return std::make_shared<VolumeHandle>(shared_from_this());
}

}  // namespace vorna::sim
