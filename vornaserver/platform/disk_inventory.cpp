#include "vornaserver/platform/disk_inventory.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {

namespace {

// Process-wide; its callers hold the service lock.
std::set<std::string> system_disk_ids;

}  // namespace

std::string SystemDiskEntry::disk_map_first_name() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

std::int32_t SystemDiskEntry::disk_map_first_id() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool SystemDiskEntry::disk_map_no_pcie() const {
  for (const auto& [kind, controller] : controllers) {
    if (controller.transport == "pcie") return false;
  }
  return true;
}

int list_system_disks(SystemDiskList& list) {
  std::set<std::string> paths;
  if (const int rc = list_disk_paths(paths, false, true); rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  for (const auto& path : paths) {
    std::string nqn, model, serial, firmware, transport;
    std::uint64_t size = 0;
    if (vorna_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport) != 0) {
      spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    std::uint64_t address = 0;
    std::string port;
    const int located = get_bdf_by_nqn(nqn, &address, false, &port);
    // A location text of an unknown form still names a present controller:
    // it stays claimable, only its address is unknown (empty).
    if (located != 0 && (located != -os::kEINVAL || port.empty())) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    if (located != 0) spdlog::warn("Unknown PCI location of {}: address left unknown", nqn);
    // The controller was just found on the inbox driver: its node is read
    // from there rather than by searching every controller again.
    std::int32_t node = -1;
    get_dev_numa_node(port, &node);
    DiskController controller{"ctrl", located == 0 ? format_bdf(address) : std::string(),
                              transport, path, node};

    std::string wwid;
    bool rotational = false;
    if (scsi_get_dev_info(path, wwid, model, &size, &rotational) != 0) {
      spdlog::warn("Failed to get disk info: {}", path);
      continue;
    }
    SystemDiskEntry entry;
    entry.nqn = nqn;
    entry.model = model;
    entry.serial = serial;
    entry.fw_rev = firmware;
    entry.namespaces[1] = DiskNamespace{"ns", 1, wwid, size, path};
    entry.controllers[controller.kind] = controller;
    list.disks[nqn] = std::move(entry);
    // A disk whose identification could not be read has no WWID to be found by.
    if (!wwid.empty()) list.wwid_index[wwid] = WwidRef{nqn, 1};
  }
  return 0;
}

std::set<std::string> get_system_disk_ids() {
  if (!system_disk_ids.empty()) return system_disk_ids;
  os::WString windows, mount, volume;
  if (!os::volumes().windows_directory(windows)) {
    spdlog::error("Failed to get Windows directory");
    return system_disk_ids;
  }
  spdlog::debug("win path: {}\n", os::to_utf8(windows));
  if (!os::volumes().volume_path_name(windows, mount)) {
    spdlog::error("Failed to get windows volume path: {}", os::get_last_error());
    return system_disk_ids;
  }
  spdlog::debug("vol path: {}", os::to_utf8(mount));
  if (!os::volumes().volume_name_for_mount_point(mount, volume)) {
    spdlog::error("Failed to get windows volume name: {}", os::get_last_error());
    return system_disk_ids;
  }
  // Without its trailing backslash the name is the volume device, not its root folder.
  if (!volume.empty()) volume.pop_back();
  spdlog::debug("vol name: {}", os::to_utf8(volume));
  const std::string path = os::to_utf8(volume);

  std::string nqn;
  if (vorna_os_nvme_get_nqn(path, nqn) == 0) {
    spdlog::debug("got nqn {}", nqn);
    if (!nqn.empty()) system_disk_ids.insert(nqn);
  }
  std::string wwid, model;
  std::uint64_t size = 0;
  bool rotational = false;
  if (scsi_get_dev_info(path, wwid, model, &size, &rotational) == 0) {
    spdlog::debug("got wwid {}", wwid);
    // An unread WWID must not fill the cache: the system disk would stay unprotected.
    if (!wwid.empty()) system_disk_ids.insert(wwid);
  }
  return system_disk_ids;
}

void clear_system_disk_ids() { system_disk_ids.clear(); }

}  // namespace vorna
