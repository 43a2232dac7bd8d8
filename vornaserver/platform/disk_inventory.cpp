#include "vornaserver/platform/disk_inventory.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>

#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/device_set.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/nvme_passthrough.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {

namespace {

// Process-wide; its callers hold the service lock.
std::set<std::string> system_disk_ids;

constexpr os::DWord kFriendlyNameBuffer = 8192;
constexpr os::DWord kDriverPropertyBuffer = 4096;

// The bytes of a fixed-width identify field, as they are.
template <std::size_t N>
std::string field_bytes(const char (&field)[N]) {
  return std::string(field, N);
}

// Adds the first interface path of each present device of `interface_class`
// that `take_device` accepts and whose path `take_path` accepts. -5 when the
// devices cannot be enumerated.
int list_interfaces(const os::Guid& interface_class, bool skip_inactive,
                    const std::function<bool(DeviceSet&, const os::DevInfoData&)>& take_device,
                    const std::function<bool(const std::string&)>& take_path,
                    std::set<std::string>& paths) {
  DeviceSet set(interface_class);
  if (!set.valid()) {
    spdlog::error("SetupDiGetClassDevs failed: {}", os::get_last_error());
    return -5;
  }
  set.for_each_interface_path(
      interface_class, skip_inactive,
      [&](const os::DevInfoData& device) { return take_device(set, device); },
      [&](const std::string& path) {
        if (take_path(path)) paths.insert(path);
        return true;
      });
  return 0;
}

// The NQN the standard gives a controller that reports no subsystem NQN.
std::string fallback_nqn(const os::nvme::IdentifyController& id) {
  char buffer[256] = {};
  const int n = std::snprintf(buffer, sizeof(buffer), "nqn.2014.08.org.nvmexpress:%04x%04x",
                              id.vid, id.ssvid);
  std::size_t at = static_cast<std::size_t>(n);
  for (const auto& field : {std::string_view(id.sn, sizeof(id.sn)),
                            std::string_view(id.mn, sizeof(id.mn))}) {
    const std::size_t k = std::min(field.size(), sizeof(buffer) - 1 - at);
    std::memcpy(buffer + at, field.data(), k);
    at += k;
  }
  return without_trailing_blanks(std::string(buffer, strnlen(buffer, sizeof(buffer))));
}

}  // namespace

std::string without_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string SystemDiskEntry::controller_address() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

std::int32_t SystemDiskEntry::controller_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool SystemDiskEntry::has_no_pcie_controller() const {
  for (const auto& [kind, controller] : controllers) {
    if (controller.transport == "pcie") return false;
  }
  return true;
}

int list_disk_paths(std::set<std::string>& paths, bool product, bool nvme) {
  return list_interfaces(
      os::interface_class::kDisk, false,
      [product](DeviceSet& set, const os::DevInfoData& device) {
        os::WString name;
        if (!set.string_property(device, os::devpkey::kFriendlyName, kFriendlyNameBuffer, name)) {
          return false;
        }
        const bool is_product = name.size() >= 5 && os::equal_ignoring_case(name.substr(0, 5), u"vorna");
        return is_product == product;
      },
      [nvme](const std::string& path) {
        const bool is_nvme = path.find("ven_nvme") != std::string::npos ||
                             path.find("VEN_NVME") != std::string::npos;
        return is_nvme == nvme;
      },
      paths);
}

int list_scsi_disk_paths(std::set<std::string>& paths) { return list_disk_paths(paths, false, false); }

int vorna_os_nvme_list(std::set<std::string>& paths, bool product) {
  return list_interfaces(
      os::interface_class::kStoragePort, true,
      [product](DeviceSet& set, const os::DevInfoData& device) {
        os::WString description, inf;
        if (!set.string_property(device, os::devpkey::kDriverDesc, kDriverPropertyBuffer,
                                 description) ||
            !set.string_property(device, os::devpkey::kDriverInfPath, kDriverPropertyBuffer, inf)) {
          return false;
        }
        return product ? os::equal_ignoring_case(description, os::to_wide(kVornaNvmeDriverDesc))
                       : os::equal_ignoring_case(inf, u"stornvme.inf");
      },
      [](const std::string&) { return true; }, paths);
}

int vorna_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, std::uint64_t* size,
                           std::string& transport, NvmeControllerCaps* caps) {
  if (caps != nullptr) {
    *caps = NvmeControllerCaps{};
    caps->max_queue_len = kControllerCapsUnavailable;
  }
  os::DWord error = 0;
  const auto handle = open_device_path(path, &error);
  if (!handle) return -static_cast<int>(error);

  os::nvme::IdentifyController controller;
  int rc = nvme_identify_controller(handle.get(), &controller);
  if (rc != 0) return rc;
  std::string name = without_trailing_blanks(std::string(controller.subnqn,
                                             strnlen(controller.subnqn, sizeof(controller.subnqn))));
  if (name.empty() || controller.ver == 0) name = fallback_nqn(controller);

  os::nvme::IdentifyNamespace ns;
  rc = nvme_identify_namespace(handle.get(), 1, &ns);
  if (rc != 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // A data size of 0 means 512-byte blocks; anything outside 512 bytes to
  // 64 KiB, or a size that does not fit 64 bits, is no usable format.
  unsigned shift = ns.lbaf[ns.flbas & 0xF].lbads;
  if (shift == 0) shift = 9;
  if (shift < 9 || shift > 16 || ns.nsze > (~std::uint64_t{0} >> shift)) {
    spdlog::error("Failed to identify {} ns: LBA data size shift {} with {} blocks is not usable",
                  path, shift, ns.nsze);
    return -22;
  }
  nqn = name;
  model = field_bytes(controller.mn);
  serial = field_bytes(controller.sn);
  firmware = field_bytes(controller.fr);
  *size = ns.nsze << shift;
  transport = "pcie";
  return 0;
}

int vorna_os_nvme_get_nqn(const std::string& path, std::string& nqn) {
  std::string model, serial, firmware, transport;
  std::uint64_t size = 0;
  return vorna_os_nvme_get_info(path, nqn, model, serial, firmware, &size, transport);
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
    if (get_bdf_by_nqn(nqn, &address, false, &port) != 0) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    // The controller was just found on the inbox driver: its node is read
    // from there rather than by searching every controller again.
    std::int32_t node = -1;
    get_dev_numa_node(port, &node);
    DiskController controller{"ctrl", format_bdf(address), transport, path, node};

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
