// The NVMe disks of the inbox driver with their controllers and identities,
// and the disks that hold the running Windows installation (never to be
// claimed). Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorna {

struct DiskNamespace {
  std::string kind = "ns";
  std::int32_t nsid = 1;
  std::string wwid;
  std::uint64_t size = 0;  // bytes
  std::string dev_path;
};

struct DiskController {
  std::string kind = "ctrl";
  std::string address;  // "dddd:bb:dd.f" of the NVMe function
  std::string transport;
  std::string dev_path;
  std::int32_t numa_node = -1;
};

struct SystemDiskEntry {
  std::string vendor;  // always empty on this platform
  std::string nqn;
  std::string model;
  std::string serial;  // the 20 bytes of the serial-number field as read
  std::string fw_rev;  // the 8 bytes of the firmware-revision field as read
  std::map<std::int32_t, DiskNamespace> namespaces;
  std::map<std::string, DiskController> controllers;

  // The first controller's address, or "" without one.
  std::string disk_map_first_name() const;
  // The first controller's NUMA node, or -1 without one.
  std::int32_t disk_map_first_id() const;
  // True when no controller has the transport "pcie".
  bool disk_map_no_pcie() const;
};

struct WwidRef {
  std::string nqn;
  std::int32_t nsid = 1;
};

struct SystemDiskList {
  std::map<std::string, SystemDiskEntry> disks;  // by NQN
  std::map<std::string, WwidRef> wwid_index;     // by WWID
};

// Adds every NVMe disk of the inbox driver, by NQN and by WWID. A disk that
// cannot be identified, located or measured is left out. 0, or the negative
// error of the disk enumeration.
int list_system_disks(SystemDiskList& list);

// The NQN and the WWID of the disk holding the Windows system volume, each
// present only when it could be read. Kept for the process once one was found.
std::set<std::string> get_system_disk_ids();
// Forgets the kept identifiers (a machine that starts over: tests).
void clear_system_disk_ids();

}  // namespace vorna
