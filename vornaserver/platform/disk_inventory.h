// The NVMe and SCSI disks of the host, the identity of an NVMe device, and
// the disks that hold the running Windows installation (never to be claimed).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorna {

// The limits of an NVMe controller that drive creation checks. On this
// platform they are not available: the record comes back zeroed with
// `max_queue_len` set to kControllerCapsUnavailable, and the checks are skipped.
struct NvmeControllerCaps {
  std::uint32_t mdts = 0;
  std::uint32_t lba_shift = 0;
  std::uint32_t mpsmin = 0;
  std::uint32_t max_queue_len = 0;
};
inline constexpr std::uint32_t kControllerCapsUnavailable = 0xDEADBEEF;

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
  std::string controller_address() const;
  // The first controller's NUMA node, or -1 without one.
  std::int32_t controller_numa_node() const;
  // True when no controller has the transport "pcie".
  bool has_no_pcie_controller() const;
};

struct WwidRef {
  std::string nqn;
  std::int32_t nsid = 1;
};

struct SystemDiskList {
  std::map<std::string, SystemDiskEntry> disks;  // by NQN
  std::map<std::string, WwidRef> wwid_index;     // by WWID
};

// `text` without the blanks that pad it on the right (NQNs are read from
// blank-padded identify fields and compared without them).
std::string without_trailing_blanks(std::string text);

// Adds the device paths of present disks: disks of the product's driver
// (friendly name beginning with "vorna" in any case) when `product`, else the
// others; of those the NVMe disks ("ven_nvme" or "VEN_NVME" in the path) when
// `nvme`, else the rest. 0, or -5 when the disks cannot be enumerated.
int list_disk_paths(std::set<std::string>& paths, bool product, bool nvme);
// The disks that are neither NVMe disks of the inbox driver nor disks of the product's driver.
int list_scsi_disk_paths(std::set<std::string>& paths);
// Adds the storage-port paths of the NVMe controllers bound to the product's
// driver (`product`) or to the inbox NVMe driver. 0, or -5 as above.
int vorna_os_nvme_list(std::set<std::string>& paths, bool product);

// The identity of the NVMe device behind `path` (a disk, a volume or a
// storage port): the NQN (the subsystem NQN, or one built from the vendor
// ids, serial and model when there is none), the model, serial and firmware
// fields as read, the size of namespace 1 and the transport "pcie". 0, or a
// negative error (the negated Windows error when the path cannot be opened,
// -22 for an unusable LBA format). The outputs are written only on success.
int vorna_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, std::uint64_t* size,
                           std::string& transport, NvmeControllerCaps* caps = nullptr);
// Only the NQN of that identity, for the callers that look a device up by
// it: 0 or the same negative error (`nqn` written only on success).
int vorna_os_nvme_get_nqn(const std::string& path, std::string& nqn);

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
