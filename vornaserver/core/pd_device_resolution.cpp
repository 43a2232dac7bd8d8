/*
 * Maps a drive GUID to a device path and drive kind by its prefix. The product's own fixed
 * prefixes are answered at once, and SCSI WWIDs go to the SCSI path lookup. Every other GUID is
 * looked up in an NVMe disk inventory, which is built here only when the caller passed none. An
 * NQN leads straight to its disk's first namespace, while any other GUID goes through the WWID
 * index to a disk and namespace id. trim and has_disk_to_open are small helpers for the
 * drive-request code around this lookup.
 */
#include "vornaserver/core/pd_device_resolution.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {

namespace {

// The first namespace's path of the disk with `nqn`, its kind by transport.
int path_of_disk(const SystemDiskList& inventory, const std::string& nqn, std::string& path,
                 vornapi::PhysicalDriveType& kind) {
  const auto disk = inventory.disks.find(nqn);
  // A disk with no namespaces has no path to give, so it counts as not found.
  if (disk == inventory.disks.end() || disk->second.namespaces.empty()) return -os::kENOENT;
  path = disk->second.namespaces.begin()->second.dev_path;
  // A disk without a PCIe mapping is reached over a fabric.
  kind = disk->second.disk_map_no_pcie() ? vornapi::PDT_NVME_FABRIC : vornapi::PDT_NVME_PCI;
  return 0;
}

}  // namespace

std::string trim(std::string_view text) {
  // npos means the text is empty or all padding, giving an empty string; "ab \r\n" finds end 1 and
  // yields "ab".
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

bool has_disk_to_open(vornapi::PhysicalDriveType kind) {
  return kind != vornapi::PDT_FAKE && kind != vornapi::PDT_NVME_FABRIC_NS;
}

int find_device_path(const std::string& guid, std::string& path, vornapi::PhysicalDriveType& kind,
                     const SystemDiskList* inventory) {
  if (guid.starts_with("vorna.nvmeof:")) {
    // `path` is left as the caller passed it.
    kind = vornapi::PDT_NVME_FABRIC_NS;  // no path lookup for these on this platform
    return 0;
  }
  if (guid.starts_with("vorna.fake:")) {
    kind = vornapi::PDT_FAKE;
    path = "vornadev:fake";
    return 0;
  }
  if (guid.starts_with("vorna.blk:")) {
    kind = vornapi::PDT_GENERIC_BLK;
    // Everything after the prefix is the path: "vorna.blk:/dev/sdb" gives "/dev/sdb".
    path = guid.substr(std::string_view("vorna.blk:").size());
    return 0;
  }
  if (guid.starts_with("t10.") || guid.starts_with("naa.")) {
    std::string found;
    if (const int rc = scsi_get_path_by_wwid(guid, found); rc != 0) return rc;
    kind = vornapi::PDT_SCSI;
    // Assigned only after the lookup succeeded, so a failed lookup leaves `path` and `kind`
    // unchanged.
    path = found;
    return 0;
  }
  // Lives for the whole call, since `inventory` may point at it below.
  SystemDiskList built;
  if (!inventory) {
    if (const int rc = list_system_disks(built); rc < 0) return rc;
    inventory = &built;
  }
  if (guid.starts_with("nqn.")) return path_of_disk(*inventory, guid, path, kind);
  // Any other GUID is taken as a namespace WWID, which the index maps to an NQN and a namespace
  // id.
  const auto ref = inventory->wwid_index.find(guid);
  if (ref == inventory->wwid_index.end()) {
    spdlog::error("Cannot find the WWID: {}", guid);
    return -os::kENOENT;
  }
  // An index entry whose disk or namespace is gone also yields -ENOENT, but without the log line.
  const auto disk = inventory->disks.find(ref->second.nqn);
  if (disk == inventory->disks.end()) return -os::kENOENT;
  const auto ns = disk->second.namespaces.find(ref->second.nsid);
  if (ns == disk->second.namespaces.end()) return -os::kENOENT;
  path = ns->second.dev_path;
  kind = disk->second.disk_map_no_pcie() ? vornapi::PDT_NVME_FABRIC : vornapi::PDT_NVME_PCI;
  return 0;
}

}  // namespace vorna
