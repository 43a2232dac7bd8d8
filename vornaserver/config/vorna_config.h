// The configuration store: the one process-wide configuration message, loaded
// once from vorna.conf (upgraded when an older release wrote it), edited by the
// service core under its mutex, and written back whole by Save.
// Results are 0 or a negative errno (platform/os/error_codes.h); Save passes
// on the negated Windows error of the file write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_private.pb.h"

namespace vorna {

class VornaPhysicalDrive;
class VornaDriveGroup;
class VornaVirtualDrive;
// The service's drives by GUID text.
using PhysicalDriveMap = std::map<std::string, std::shared_ptr<VornaPhysicalDrive>>;

// Whether an NVMe controller with the given qualified name is present on the
// host (on the product driver or the inbox one).
using NqnPresence = std::function<bool(const std::string& nqn)>;

inline constexpr std::uint32_t kConfigFormat = 4;

class VornaConfig {
 public:
  // The process-wide configuration, loaded on the first call; empty when it
  // cannot be loaded (a later call tries again).
  static std::shared_ptr<VornaConfig> GetInstance();

  VornaConfig() = default;
  VornaConfig(const VornaConfig&) = delete;
  VornaConfig& operator=(const VornaConfig&) = delete;

  // The stored message. Generated messages cannot be derived from, so the
  // store holds it as its one data member.
  vornapi::VornaConfig& message() { return message_; }
  const vornapi::VornaConfig& message() const { return message_; }

  // Adds 1 to the epoch, writes the whole message to vorna.conf (replacing the
  // file so that a crash keeps the old one) and, given the service's drives,
  // mirrors the same bytes into their metadata areas. 0; -5 when the message
  // cannot be serialised; the negative result of the file write (the drives
  // are then not written); or the result of the mirror.
  // Save and the edits that take a live drive are defined with the drives
  // (drives/config_drive_edits.cpp), whose code they run; the configuration
  // itself only ever writes the file.
  int Save(const PhysicalDriveMap* drives);
  // The file half of Save: the epoch and vorna.conf; `bytes` (when given)
  // receives what was written.
  int save_file(std::string* bytes);

  // The configuration UUID as text (uuid_low, then uuid_high).
  std::string UuidString() const;

  // Brings a message of an older format up to the current one (the caller
  // sets config_ver). False, with the message unchanged, when the stored
  // tables contradict each other so that upgrading would mean guessing.
  bool UpgradeConfig();
  // Fixes what releases up to 1.2.2 left behind; `present` tells whether a
  // member drive can be found on the host. Never fails today.
  bool UpgradeRunningVersion(const NqnPresence& present);

  // ---- Edits. None of them saves.

  // Adds or overwrites the drive entry of `pd_id`; -1 picks the lowest free
  // id below 32. The id, or -28 when all 32 are taken. A `uuid` of 0 gets a
  // new identifier.
  int AddPhysicalDrive(const std::string& guid, vornapi::PhysicalDriveType pd_type,
                       std::uint32_t flags, std::int32_t pd_id, std::uint32_t timeout_ms,
                       std::uint64_t restricted_nr_sects, std::uint64_t uuid);
  void RemovePhysicalDrive(std::int32_t pd_id);
  void RemoveDriveGroup(std::int32_t dg_id);
  void RemoveVirtualDrive(std::int32_t dg_id, std::int32_t vd_id);
  // Records the PCI address of a drive's slot (domain from bit 24 up, then
  // bus, device, function) in its entry; a drive without an entry is logged
  // and left alone.
  void SetBackupSlot(std::int32_t pd_id, std::uint64_t slot_bdf);
  // The drive's slot, as above, from the drive itself.
  void SetBackupSlot(const std::shared_ptr<VornaPhysicalDrive>& drive);
  // Copies the drive's group, flags, rebuild position and time-out into its
  // entry (which must exist) after every change of its state or membership.
  void UpdatePhysicalDrive(const std::shared_ptr<VornaPhysicalDrive>& drive);
  // Drive groups and virtual drives: these edits read live groups and are
  // defined with them (raid/config_group_edits.cpp).
  // A new group entry under the lowest free id, sized from its smallest
  // member, with a new identifier; the members' entries are refreshed. The
  // caller fills in the name and description.
  vornapi::DriveGroupConfig& AddDriveGroup(
      vornapi::DriveGroupMode mode, vornapi::DriveGroupInitType init_type,
      const std::vector<std::shared_ptr<VornaPhysicalDrive>>& members);
  // A new virtual-drive entry of the group under its lowest free drive id,
  // with the namespace identity composed for it.
  vornapi::VirtualDriveConfig& AddVirtualDrive(const std::shared_ptr<VornaDriveGroup>& group,
                                               std::uint64_t block_offset,
                                               std::uint64_t block_num);
  // Copies the group's speed, sync position, flags and members (and the
  // members' own entries) back into the configuration.
  void UpdateDriveGroup(const std::shared_ptr<VornaDriveGroup>& group);
  // Copies the drive's stripe-cache link and export flag back.
  void UpdateVirtualDrive(const VornaVirtualDrive& vd);

  // 0 with the GUID of drive `pd_id`, or -2 (and `guid` untouched).
  int GetPhysicalDriveGuid(std::int32_t pd_id, std::string& guid) const;

  // Self-encrypting-drive keys by drive GUID and locking range, stored masked
  // with the GUID. An empty GUID has no key and cannot be given one.
  void SetSedKey(const std::string& guid, std::uint32_t range, const std::string& key);
  std::string GetSedKey(const std::string& guid, std::uint32_t range) const;
  bool HasSedKey(const std::string& guid, std::uint32_t range) const;
  void DeleteSedKey(const std::string& guid, std::uint32_t range);

  void SetLedConfig(const vornapi::LedConfig& led);
  void EnableSubscription(bool enabled);

 private:
  vornapi::VornaConfig message_;
};

// The key in its stored form, or back: byte i is XOR-ed with the GUID byte at
// (n - 1 - i) mod n. `guid` must not be empty.
std::string mask_sed_key(const std::string& key, const std::string& guid);

}  // namespace vorna
