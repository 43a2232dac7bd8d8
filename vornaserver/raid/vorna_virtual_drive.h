// One virtual drive: a contiguous range of blocks of its drive group that the
// kernel driver exposes as an NVMe namespace, and the operating system then as
// a disk. Held by value in its group, which outlives it; the service calls
// every operation under the service mutex.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>

#include "vornaserver/api/proto/vornaapi_private.pb.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/raid/stripe_cache.h"

namespace vorna {

class VornaDriveGroup;

class VornaVirtualDrive {
 public:
  // Not started, no cache links, device path not yet known.
  VornaVirtualDrive(VornaDriveGroup* dg, const vornapi::VirtualDriveConfig& config,
                    VornaHandlePtr handle);
  // The group's map holds the drive in place; cache links point at it.
  VornaVirtualDrive(const VornaVirtualDrive&) = delete;
  VornaVirtualDrive& operator=(const VornaVirtualDrive&) = delete;

  // Creates the namespace in the kernel driver. Does nothing (0) when already
  // started, while the group does not serve I/O or is being zeroed. -22 when
  // the serial cannot give the namespace identifiers; else the request's result.
  int Start();
  // Destroys the namespace; 0 when it was not started.
  int Stop();
  // After a restart of the GPU code: tells the driver whether the group now
  // serves I/O in full. Does nothing for a drive not started, a group not
  // serving I/O or being zeroed.
  int Resume();

  // The group's state, unless the chain of caches in front shows a worse one.
  std::int32_t GetState() const;
  // The stored device path, or the disk looked up by NQN when it is not known
  // ("N/A" when none carries it); a lookup is not stored.
  std::string GetDevPath() const;
  void RefreshDevPath();
  // What clients see as the path: a cache drive's marker, a cached drive's
  // mapping, or the disk (`stored`: the stored path without a lookup).
  std::string GetDisplayPath(bool stored) const;
  // 0 when idle, -16 when something holds the drive's stripe-cache mapping.
  int Check() const;
  void WarnDestroyRunning() const;

  // The stripe cache of a cached drive (this one names the mapping).
  int SetupStripeCache(bool zero_cache_head);
  int StartCacheFlush() const;
  int GetCacheFlushProgress(float& progress) const;
  int RemoveStripeCache(bool wait_flushed, float* progress);

  VornaDriveGroup* dg() const { return dg_; }
  std::uint32_t dg_id() const { return dg_id_; }
  std::int32_t vd_id() const { return vd_id_; }
  std::uint32_t vd_key() const { return vd_key_; }
  std::uint64_t block_offset() const { return block_offset_; }
  std::uint64_t block_num() const { return block_num_; }
  const std::string& nqn() const { return nqn_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  const std::string& fw_rev() const { return fw_rev_; }
  bool started() const { return started_; }
  std::uint32_t exported() const { return exported_; }
  void set_exported(std::uint32_t exported) { exported_ = exported; }
  std::uint64_t uuid() const { return uuid_; }
  bool cache_active() const { return cache_.active(); }
  const std::string& dev_path() const { return dev_path_; }

  // Stripe-cache links, set by the service after restoring drives and by the
  // edit request: `cache_vd` serves this drive; `backend_vd` is what this one
  // serves.
  VornaVirtualDrive* cache_vd() const { return cache_vd_; }
  VornaVirtualDrive* backend_vd() const { return backend_vd_; }
  void set_cache_vd(VornaVirtualDrive* vd) { cache_vd_ = vd; }
  void set_backend_vd(VornaVirtualDrive* vd) { backend_vd_ = vd; }

 private:
  // Whether the group serves I/O and is not being zeroed; logs why not,
  // naming the operation `verb`.
  bool group_serves(const char* verb) const;

  VornaDriveGroup* dg_;
  std::uint32_t dg_id_;
  std::int32_t vd_id_;
  std::uint32_t vd_key_;
  std::uint64_t block_offset_;
  std::uint64_t block_num_;
  std::string nqn_;
  std::string model_;
  std::string serial_;
  std::string fw_rev_;
  VornaHandlePtr handle_;
  bool started_ = false;
  std::uint32_t exported_ = 0;
  std::uint64_t uuid_;
  VornaVirtualDrive* cache_vd_ = nullptr;
  VornaVirtualDrive* backend_vd_ = nullptr;
  std::string dev_path_;
  StripeCacheMapping cache_;
};

}  // namespace vorna
