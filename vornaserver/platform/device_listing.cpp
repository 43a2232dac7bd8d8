/*
 * Lists the device paths of present disks or NVMe storage ports by walking one interface class of
 * the device tree through a DeviceSet. list_interfaces builds the set and passes it to a device
 * filter, so that filter can read the device's properties. A second filter then picks among the
 * paths of each accepted device's first interface, and the accepted paths are inserted into the
 * caller's set. Disks are split by friendly name and by NVMe vendor text in their path; storage
 * ports are split by driver description or INF name.
 */
#include "vornaserver/platform/device_listing.h"

#include <spdlog/spdlog.h>

#include <functional>

#include "vornaserver/platform/device_set.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {

namespace {

constexpr os::DWord kFriendlyNameBuffer = 8192;
constexpr os::DWord kDriverPropertyBuffer = 4096;

// Adds the first interface path of each present device of `interface_class`
// that `take_device` accepts and whose path `take_path` accepts. -EIO when the
// devices cannot be enumerated.
int list_interfaces(const os::Guid& interface_class, bool skip_inactive,
                    const std::function<bool(DeviceSet&, const os::DevInfoData&)>& take_device,
                    const std::function<bool(const std::string&)>& take_path,
                    std::set<std::string>& paths) {
  DeviceSet set(interface_class);
  if (!set.valid()) {
    spdlog::error("SetupDiGetClassDevs failed: {}", os::get_last_error());
    return -os::kEIO;
  }
  set.for_each_interface_path(
      interface_class, skip_inactive,
      [&](const os::DevInfoData& device) { return take_device(set, device); },
      [&](const std::string& path) {
        if (take_path(path)) paths.insert(path);
        // Returning true keeps the walk going, so a rejected path never ends the listing early.
        return true;
      });
  return 0;
}

}  // namespace

int list_disk_paths(std::set<std::string>& paths, bool product, bool nvme) {
  return list_interfaces(
      os::interface_class::kDisk, false,
      [product](DeviceSet& set, const os::DevInfoData& device) {
        // A device whose friendly name cannot be read is in neither the product list nor the other
        // one.
        os::WString name;
        if (!set.string_property(device, os::devpkey::kFriendlyName, kFriendlyNameBuffer, name)) {
          return false;
        }
        const bool is_product =
            name.size() >= 5 && os::equal_ignoring_case(name.substr(0, 5), u"vorna");
        return is_product == product;
      },
      [nvme](const std::string& path) {
        const bool is_nvme = path.find("ven_nvme") != std::string::npos ||
                             path.find("VEN_NVME") != std::string::npos;
        return is_nvme == nvme;
      },
      paths);
}

// With both flags false, the listing gives disks not named "vorna…" whose path has no NVMe vendor
// text.
int list_all_disk_paths(std::set<std::string>& paths) {
  return list_disk_paths(paths, false, false);
}

int vorna_os_nvme_list(std::set<std::string>& paths, bool product) {
  // Here only active interfaces count, unlike in the disk listing, and every path of an accepted
  // port is taken.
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

}  // namespace vorna
