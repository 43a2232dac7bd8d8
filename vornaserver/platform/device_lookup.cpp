/*
 * Translates between the names of a drive: an NQN to its controller's device path, that path to
 * the packed PCI address of the function or of its parent slot, a path to a NUMA node, and a disk
 * path to its NQN or WWID. Controllers are found by listing storage ports and reading each one's
 * NQN. Addresses come from the location-info property, read through a DeviceSet and parsed by
 * parse_pci_location. Each lookup by NQN starts with get_devpath_by_nqn, so an absent controller
 * fails with -ENOENT before any property is read.
 */
#include "vornaserver/platform/device_lookup.h"

#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <regex>
#include <set>

#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_open.h"
#include "vornaserver/platform/device_set.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/scsi_disk.h"

namespace vorna {

namespace {

// Byte size of the buffers for the location and parent properties; a longer value makes
// string_property fail.
constexpr os::DWord kPropertyBuffer = 512;

// Compares byte by byte through tolower; a text shorter than the prefix never matches.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the location of `device` and parses it.
int read_location(DeviceSet& set, const os::DevInfoData& device, std::uint64_t* address,
                  const char* failure_text, spdlog::level::level_enum level) {
  os::WString location;
  if (!set.string_property(device, os::devpkey::kLocationInfo, kPropertyBuffer, location)) {
    // failure_text must hold one {} for the Windows error, and the caller chooses how loudly it is
    // logged.
    spdlog::log(level, fmt::runtime(failure_text), os::get_last_error());
    return -os::kEINVAL;
  }
  if (parse_pci_location(location, address) != 0) {
    spdlog::error("Unknown PCI location '{}'", wide_to_utf8(location));
    return -os::kEINVAL;
  }
  return 0;
}

}  // namespace

// The code page argument is ignored, so every conversion is UTF-8.
os::WString utf8_to_wide(std::string_view text, std::uint32_t) { return os::to_wide(text); }

std::string wide_to_utf8(os::WStringView text, std::uint32_t) { return os::to_utf8(text); }

bool is_device_path(std::string_view text) {
  return text.size() >= 4 && text.substr(0, 4) == "\\\\?\\";
}

int parse_pci_location(os::WStringView location, std::uint64_t* address) {
  // Non-ASCII units are never digits; any other non-digit stands in for them.
  std::string narrow;
  narrow.reserve(location.size());
  for (char16_t c : location) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  // For "PCI bus 3, device 0, function 0" the first group is empty, so the domain is 0, and the
  // other groups give 3, 0 and 0.
  static const std::regex kPattern(R"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)");
  std::smatch m;
  if (!std::regex_match(narrow, m, kPattern)) return -os::kEINVAL;
  std::uint32_t parts[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::string digits = m[i + 1].str();
    if (digits.empty()) continue;  // no domain number: domain 0
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (ec != std::errc() || end != digits.data() + digits.size())
      return -os::kEINVAL;  // too long a number
  }
  *address = pack_pci_address(parts[0], parts[1], parts[2], parts[3]);
  return 0;
}

int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool product) {
  // Only the blanks trailing the requested NQN are dropped here, before the comparison.
  const std::string wanted = without_trailing_blanks(nqn);
  std::set<std::string> controllers;
  if (const int rc = vorna_os_nvme_list(controllers, product); rc < 0) {
    spdlog::error("vorna_os_nvme_list failed: {}", rc);
    return rc;
  }
  // Controllers are tried in the set's sorted path order. One whose NQN cannot be read is skipped,
  // and the first exact match wins.
  for (const auto& candidate : controllers) {
    std::string found;
    const int rc = vorna_os_nvme_get_nqn(candidate, found);
    if (rc < 0) {
      spdlog::debug("vorna_os_nvme_get_info failed: {}", rc);
      continue;
    }
    if (found == wanted) {
      path = candidate;
      return 0;
    }
  }
  return -os::kENOENT;
}

int get_bdf_by_nqn(const std::string& nqn, std::uint64_t* address, bool product,
                   std::string* devpath) {
  std::string path;
  if (const int rc = get_devpath_by_nqn(nqn, path, product); rc != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  // The path is written before the location is read, so the caller has it even when reading the
  // address then fails.
  if (devpath != nullptr) *devpath = path;
  DeviceSet set;
  os::DevInfoData device;
  if (const int rc = set.open_interface_device(path, &device); rc != 0) return rc;
  return read_location(set, device, address, "SetupDiGetDeviceProperty failed: {}",
                       spdlog::level::err);
}

int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t* address, bool product) {
  std::string path;
  if (const int rc = get_devpath_by_nqn(nqn, path, product); rc != 0) {
    spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  os::WString parent;
  {
    // The first set is destroyed at the end of this block, before a second set opens the parent by
    // its instance id.
    DeviceSet set;
    os::DevInfoData device;
    if (const int rc = set.open_interface_device(path, &device); rc != 0) return rc;
    // The parent is an instance id: a string, terminated within the buffer.
    if (!set.string_property(device, os::devpkey::kParent, kPropertyBuffer, parent) ||
        parent.empty()) {
      spdlog::warn("SetupDiGetDeviceProperty failed: {}", os::get_last_error());
      return -os::kEINVAL;
    }
  }
  DeviceSet set;
  os::DevInfoData slot;
  if (const int rc = set.open_device(parent, &slot); rc != 0) return rc;
  return read_location(set, slot, address, "Get parent device location info failed: {}",
                       spdlog::level::warn);
}

int get_numa_node_by_nqn(const std::string& nqn, std::int32_t* node) {
  std::string path;
  // The inbox driver is tried first, then the product driver; when both fail, their own error
  // codes are replaced by -ENOENT.
  if (get_devpath_by_nqn(nqn, path, false) != 0 && get_devpath_by_nqn(nqn, path, true) != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -os::kENOENT;
  }
  return get_dev_numa_node(path, node);
}

int get_dev_numa_node(const std::string& path, std::int32_t* node) {
  os::DWord error = 0;
  // open_device_path logs the failure and stores the Windows error, which is then returned
  // negated.
  const auto handle = open_device_path(path, &error);
  if (!handle) {
    *node = -1;
    return os::neg_win_error(error);
  }
  std::uint16_t number = 0;
  if (!os::io().get_numa_node_number(handle.get(), &number)) {
    *node = -1;
    return os::neg_win_error(os::get_last_error());
  }
  *node = number;
  return 0;
}

int get_disk_id_by_path(const std::string& path, std::string& id, std::uint32_t* type) {
  // NVMe disks are recognised by their path prefix alone and identified by NQN; *type is written
  // only after the NQN has been read.
  if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_nvme")) {
    const int rc = vorna_os_nvme_get_nqn(path, id);
    if (rc < 0) return rc;
    *type = kDriveTypeNvmePci;
    return 0;
  }
  // Paths with the ven_vorna prefix are refused before any open or query.
  if (starts_with_ignoring_case(path, "\\\\?\\scsi#disk&ven_vorna")) return -os::kEINVAL;
  std::string wwid, model;
  std::uint64_t size = 0;
  bool rotational = false;
  // The model, size and rotational outputs are needed only to make the call; only the WWID is
  // used.
  const int rc = scsi_get_dev_info(path, wwid, model, &size, &rotational);
  if (rc < 0) return rc;
  // A disk whose identification cannot be read has no identifier to go by.
  if (wwid.empty()) {
    spdlog::error("No WWID for {}", path);
    return -os::kENOENT;
  }
  id = wwid;
  *type = kDriveTypeScsi;
  return 0;
}

}  // namespace vorna
