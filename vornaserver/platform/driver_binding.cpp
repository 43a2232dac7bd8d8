/*
 * Moves an NVMe device between the inbox driver and the product's driver through the device setup
 * interface. switch_driver builds a device-information set, finds the device behind its interface
 * path, and reads the device's current driver description. When the device is not already on the
 * wanted driver, it installs the wanted one from the device's compatible drivers.
 * switch_driver_with_commands runs the auxiliary commands around that switch under one mutex, and
 * the bind and unbind wrappers first find a device path by NQN. release_unused_drives calls
 * switch_driver directly for each NVMe device on the product's driver whose NQN is not configured.
 */
#include "vornaserver/platform/driver_binding.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <set>

#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/device_lookup.h"
#include "vornaserver/platform/nvme_identity.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna {
namespace {

constexpr os::DWord kDriverDescBufferSize = 8192;

// Serialises every bind and unbind made through the wrappers, auxiliary
// commands included.
std::mutex binding_lock;

// Runs a command line through the command interpreter, as system() does:
// nothing is captured and the outcome is not looked at.
void run_auxiliary_command(const char* command_line) {
  os::ProcessInformation process;
  if (!os::processes().create_process(command_line, os::kInvalidHandle, &process)) return;
  // Waits without a limit until the command ends, and only then closes both handles the process
  // creation returned.
  os::io().wait_for_single_object(process.process, os::kInfinite);
  os::io().close_handle(process.thread);
  os::io().close_handle(process.process);
}

// The inbox driver's INF below the Windows folder, wherever that lies; the
// usual place when the folder cannot be asked for.
os::WString inbox_nvme_inf() {
  os::WString windows;
  if (!os::volumes().windows_directory(windows) || windows.empty()) {
    return os::to_wide(kInboxNvmeInf);
  }
  // Drops a trailing backslash so the joined path does not get a doubled separator.
  if (windows.back() == u'\\') windows.pop_back();
  return windows + u"\\INF\\stornvme.inf";
}

struct DriverDetail {
  os::WString description;
  os::WString inf_file_name;
};

// The detail of one listed driver: its size first, then the detail itself.
bool read_driver_detail(os::DeviceTree& tree, os::DevInfoSet set, const os::DevInfoData& device,
                        const os::DriverInfoData& driver, DriverDetail* detail) {
  namespace layout = os::driver_detail;
  os::DWord required = 0;
  // The first call, without a buffer, only asks for the size. A failure other than "insufficient
  // buffer" means the driver cannot be read at all.
  if (!tree.get_driver_info_detail(set, device, driver, nullptr, 0, &required) &&
      os::get_last_error() != os::err::kInsufficientBuffer) {
    return false;
  }
  std::vector<std::uint8_t> buffer(std::max(required, layout::kFixedSize), 0);
  const std::uint32_t size_field = layout::kFixedSize;
  // The size field holds the fixed size of the detail structure, not the buffer length. The setup
  // interface takes the size field as the version of the structure layout.
  std::memcpy(buffer.data(), &size_field, sizeof size_field);
  if (!tree.get_driver_info_detail(set, device, driver, buffer.data(),
                                   static_cast<os::DWord>(buffer.size()), &required)) {
    return false;
  }
  const std::span<const std::uint8_t> bytes(buffer);
  // Both texts are read from fixed offsets of the little-endian buffer, so the buffer must be at
  // least kFixedSize long, which the max above ensures.
  detail->description =
      os::wide_from_le_bytes(bytes.subspan(layout::kDescriptionOffset, 2 * layout::kDescriptionChars));
  detail->inf_file_name = os::wide_from_le_bytes(
      bytes.subspan(layout::kInfFileNameOffset, 2 * layout::kInfFileNameChars));
  return true;
}

// Walks the device's compatible drivers and installs the wanted one.
int install_wanted_driver(os::DeviceTree& tree, os::DevInfoSet set, const os::DevInfoData& device,
                          bool bind, const char16_t* action) {
  if (!tree.build_driver_info_list(set, device, os::spdit::kCompatDriver)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  const os::WString product = os::to_wide(kVornaNvmeDriverDesc);
  const os::WString inbox_inf = inbox_nvme_inf();
  int result = -os::kENODEV;
  os::DriverInfoData driver;
  for (os::DWord index = 0; tree.enum_driver_info(set, device, os::spdit::kCompatDriver, index,
                                                  &driver);
       ++index) {
    DriverDetail detail;
    if (!read_driver_detail(tree, set, device, driver, &detail)) {
      spdlog::error("SetupDiGetDriverInfoDetail failed: {}", os::get_last_error());
      result = -os::kEINVAL;
      break;
    }
    spdlog::debug("Compat Driver: {}", os::to_utf8(detail.description));
    // When binding, a driver is chosen by its description. When unbinding, it is chosen by its INF
    // path equal to the inbox INF. Both comparisons ignore case.
    const bool chosen = bind ? os::equal_ignoring_case(detail.description, product)
                             : os::equal_ignoring_case(detail.inf_file_name, inbox_inf);
    if (!chosen) continue;
    spdlog::debug("Set driver to {}", os::to_utf8(detail.description));
    bool reboot = false;
    if (!tree.install_device(set, device, &driver, 0, &reboot)) {
      spdlog::error("DiInstallDevice failed: {}", os::get_last_error());
      result = -os::kEINVAL;
      break;
    }
    if (reboot) spdlog::info("Please reboot to finish!!!\n");
    // Only the first chosen driver is installed; the walk ends there.
    result = 0;
    break;
  }
  // A device none of whose drivers is the wanted one keeps its driver: that
  // is a failure, not a switch made.
  if (result == -os::kENODEV) {
    spdlog::error("No compatible driver to {}", os::to_utf8(action));
  }
  // The driver list is destroyed on every path out of the loop: success, failure, or no driver
  // chosen.
  tree.destroy_driver_info_list(set, device, os::spdit::kCompatDriver);
  return result;
}

int switch_in_set(os::DeviceTree& tree, os::DevInfoSet set, os::WStringView device_path,
                  bool bind) {
  os::DeviceInterfaceData iface;
  if (!tree.open_device_interface(set, device_path, 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", os::get_last_error());
    return -os::kENOENT;
  }
  // Asked without a buffer only for the device the interface belongs to.
  os::DevInfoData device;
  os::DWord required = 0;
  // "Insufficient buffer" is the expected outcome here; `device` is filled in anyway.
  if (!tree.get_device_interface_detail(set, iface, nullptr, 0, &required, &device) &&
      os::get_last_error() != os::err::kInsufficientBuffer) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  // Only `device` is needed from here on, so the interface data is released before the property is
  // read.
  tree.delete_device_interface_data(set, iface);

  std::vector<std::uint8_t> buffer(kDriverDescBufferSize, 0);
  os::DevPropType type = 0;
  const bool read = tree.get_device_property(set, device, os::devpkey::kDriverDesc, &type,
                                             buffer.data(), kDriverDescBufferSize, &required, 0);
  if (!read || type != os::devprop_type::kString) {
    if (read) os::set_last_error(os::err::kInvalidData);  // a description that is no text
    spdlog::error("SetupDiGetDeviceProperty failed: {}", os::get_last_error());
    return -os::kEINVAL;
  }
  const os::WString current = os::wide_from_le_bytes(
      std::span<const std::uint8_t>(buffer).first(std::min(required, kDriverDescBufferSize)));
  const bool bound = os::equal_ignoring_case(current, os::to_wide(kVornaNvmeDriverDesc));
  const char16_t* action = bind ? u"bind to vorna" : u"unbind from vorna";
  spdlog::debug("Current driver '{}'; vorna_binded={}, {}", os::to_utf8(current), bound,
                os::to_utf8(action));
  // A device already on the wanted driver is left untouched and counts as a success.
  if (bind == bound) {
    spdlog::debug("Driver already binded");
    return 0;
  }
  return install_wanted_driver(tree, set, device, bind, action);
}

}  // namespace

int switch_driver(os::WStringView device_path, bool bind) {
  auto& tree = os::devices();
  const os::DevInfoSet set = tree.create_device_info_list();
  if (set == os::kInvalidDevInfoSet) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", os::get_last_error());
    return -os::kENOENT;
  }
  const int result = switch_in_set(tree, set, device_path, bind);
  spdlog::debug(result == 0 ? "Setting driver done" : "Setting driver failed");
  // The set is destroyed whatever switch_in_set returned.
  tree.destroy_device_info_list(set);
  return result;
}

namespace {

// A switch with its commands, and its outcome's log line under `name`.
int switch_named(const std::string& name, const std::string& device_path, bool bind) {
  const char* verb = bind ? "bind" : "unbind";
  const int result = switch_driver_with_commands(device_path, bind);
  if (result < 0) {
    spdlog::error("{} {} failed", verb, name);
  } else {
    spdlog::debug("{} {} done", verb, name);
  }
  return result;
}

}  // namespace

int bind_nvme(const std::string& nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  // A failed first lookup does not yet count as an error. When the lookup with `true` finds the
  // NQN, the device counts as already bound and 0 is returned; otherwise the first lookup's error
  // is returned.
  const int found = get_devpath_by_nqn(nqn, path, false);
  if (found != 0) {
    std::string bound_path;
    if (get_devpath_by_nqn(nqn, bound_path, true) == 0) {
      spdlog::debug("nqn {} binded to vorna", nqn);
      return 0;
    }
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return found;
  }
  return switch_named(nqn, path, true);
}

int unbind_nvme(const std::string& name, const std::string& device_path) {
  spdlog::debug("unbind {}", name);
  return switch_named(name, device_path, false);
}

int unbind_nvme_by_nqn(const std::string& nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  const int found = get_devpath_by_nqn(nqn, path, true);
  if (found != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return found;
  }
  return switch_named(nqn, path, false);
}

int release_unused_drives(const std::vector<std::string>& keys) {
  std::set<std::string> configured;
  // Trailing blanks are removed from the keys before the comparison, so a padded key still matches
  // the NQN read from the device.
  for (const auto& key : keys) configured.insert(without_trailing_blanks(key));
  std::set<std::string> paths;
  const int listed = vorna_os_nvme_list(paths, true);
  if (listed < 0) return listed;
  for (const auto& path : paths) {
    std::string nqn;
    if (vorna_os_nvme_get_nqn(path, nqn) != 0) {
      spdlog::warn("Keeping {} on its driver: its NQN could not be read", path);
      continue;
    }
    if (configured.count(nqn) != 0) continue;
    // The switch's outcome does not change the return value, and a failed switch leaves the
    // remaining devices to be tried.
    switch_driver(os::to_wide(path), false);
  }
  return 0;
}

int switch_driver_with_commands(const std::string& device_path, bool bind) {
  // The lock is held across the commands and the switch, so two switches cannot interleave their
  // commands.
  std::lock_guard lock(binding_lock);
  for (const char* command : kCommandsBeforeSwitch) run_auxiliary_command(command);
  const int result = switch_driver(os::to_wide(device_path), bind);
  // The command after the switch runs even when the switch failed.
  run_auxiliary_command(kCommandAfterSwitch);
  return result;
}

}  // namespace vorna
