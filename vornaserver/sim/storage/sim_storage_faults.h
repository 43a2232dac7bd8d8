// Faults a test can inject into one simulated storage device (an NVMe
// controller with everything behind it, or a SCSI disk): failing requests,
// failing I/O ranges, and answers edited after the device built them.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

inline constexpr DWord kAnyCode = 0;
inline constexpr DWord kAnyProperty = 0xFFFFFFFFu;

// Device-control requests a fault covers: control code `code` (kAnyCode:
// every code) and, for property requests, property `property` (kAnyProperty:
// every property).
struct StorageRequest {
  DWord code = kAnyCode;
  DWord property = kAnyProperty;
  friend bool operator==(const StorageRequest&, const StorageRequest&) = default;
};

// One request as the device receives it; `property` only for property requests.
struct StorageRequestMade {
  DWord code = 0;
  std::optional<DWord> property;
  friend auto operator<=>(const StorageRequestMade&, const StorageRequestMade&) = default;
};

struct StorageRequestMatch {
  bool operator()(const StorageRequest& armed, const StorageRequestMade& made) const;
};

// Reads and/or writes touching [offset, offset + length).
struct IoRange {
  bool reads = true;
  bool writes = true;
  std::uint64_t offset = 0;
  std::uint64_t length = ~std::uint64_t{0};
  friend bool operator==(const IoRange&, const IoRange&) = default;
};

// One transfer as the device receives it.
struct IoMade {
  bool write = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend auto operator<=>(const IoMade&, const IoMade&) = default;
};

struct IoRangeMatch {
  bool operator()(const IoRange& armed, const IoMade& made) const;
};

using StorageRequestFaults = Faults<StorageRequest, DWord, StorageRequestMade, StorageRequestMatch>;
using IoFaults = Faults<IoRange, DWord, IoMade, IoRangeMatch>;

// The requests and transfers a control line can fail by name.
inline constexpr FaultName<StorageRequest> kStorageRequestFaultNames[] = {
    {"request", {kAnyCode, kAnyProperty}},
    {"query_property", {os::storage::ioctl::kQueryProperty, kAnyProperty}},
    {"query_device", {os::storage::ioctl::kQueryProperty, os::storage::property::kDevice}},
    {"query_device_id", {os::storage::ioctl::kQueryProperty, os::storage::property::kDeviceId}},
    {"query_adapter_protocol",
     {os::storage::ioctl::kQueryProperty, os::storage::property::kAdapterProtocolSpecific}},
    {"query_device_protocol",
     {os::storage::ioctl::kQueryProperty, os::storage::property::kDeviceProtocolSpecific}},
    {"set_property", {os::storage::ioctl::kSetProperty, kAnyProperty}},
    {"trim", {os::storage::ioctl::kManageDataSetAttributes, kAnyProperty}},
    {"get_length", {os::storage::ioctl::kDiskGetLengthInfo, kAnyProperty}},
    {"get_device_number", {os::storage::ioctl::kGetDeviceNumber, kAnyProperty}},
    {"get_volume_disk_extents", {os::storage::ioctl::kGetVolumeDiskExtents, kAnyProperty}},
    {"set_disk_attributes", {os::storage::ioctl::kSetDiskAttributes, kAnyProperty}},
    {"lock_volume", {os::storage::ioctl::kLockVolume, kAnyProperty}},
    {"unlock_volume", {os::storage::ioctl::kUnlockVolume, kAnyProperty}},
    {"dismount_volume", {os::storage::ioctl::kDismountVolume, kAnyProperty}},
};

inline constexpr FaultName<IoRange> kIoFaultNames[] = {
    {"io", {true, true}},
    {"read", {true, false}},
    {"write", {false, true}},
};

// Edits an answer in place after the device built it: the output bytes and
// the count of bytes returned (a short or malformed descriptor).
using ReplyPatch = std::function<void(std::uint8_t* out, DWord out_size, DWord* returned)>;

class StorageFaults {
 public:
  StorageRequestFaults& requests() { return requests_; }
  IoFaults& io() { return io_; }
  void patch_replies(DWord code, DWord property, ReplyPatch patch);
  // Disarms every fault and drops every patch.
  void clear();

  // The error of the first matching fault (consuming one of its times).
  std::optional<DWord> request_error(DWord code, std::optional<DWord> property);
  std::optional<DWord> io_error(bool write, std::uint64_t offset, std::uint64_t length);
  void apply_patches(DWord code, std::optional<DWord> property, std::uint8_t* out,
                     DWord out_size, DWord* returned);

 private:
  struct Patch {
    StorageRequest request;
    ReplyPatch patch;
  };
  StorageRequestFaults requests_;
  IoFaults io_;
  std::mutex mutex_;
  std::vector<Patch> patches_;
};

}  // namespace vorna::sim
