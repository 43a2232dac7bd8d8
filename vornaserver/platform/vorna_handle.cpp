/*
 * Finds the driver's device among the storage-port interfaces by its description, and wraps native
 * handles in shared owners. open_kernel_interface walks the device set for the first interface
 * whose device description matches, then opens that path for overlapped I/O. open_device_handle
 * opens any path for synchronous I/O. Each opened handle goes into a VornaWinHandle held by a
 * shared pointer, which closes it when the last holder lets go.
 */
#include "vornaserver/platform/vorna_handle.h"

#include <spdlog/spdlog.h>

#include <array>

#include "vornaserver/platform/device_set.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna {
namespace {

constexpr std::u16string_view kDriverDescription = u"Vorna Virtual NVMe Controller";
// 520 bytes hold 260 UTF-16 code units of description text.
constexpr os::DWord kDescriptionBufferSize = 520;

// Reads the device's description property into a zeroed fixed buffer; a failed read counts as not
// the driver's device. The bytes are decoded as little-endian UTF-16 and compared without regard
// to case.
bool is_driver_device(os::DevInfoSet set, const os::DevInfoData& device) {
  std::array<std::uint8_t, kDescriptionBufferSize> buffer{};
  os::DevPropType type = 0;
  if (!os::devices().get_device_property(set, device, os::devpkey::kDeviceDesc, &type,
                                         buffer.data(), kDescriptionBufferSize, nullptr, 0)) {
    return false;
  }
  return os::equal_ignoring_case(os::wide_from_le_bytes(buffer), kDriverDescription);
}

// The device path of the first active storage-port interface whose device is
// the driver's, or empty.
std::string find_driver_path() {
  const os::Guid storage_port = os::interface_class::kStoragePort;
  DeviceSet set(storage_port);
  if (!set.valid()) return {};
  std::string path;
  // true asks for active interfaces only. The first callback filters each device by description;
  // the second keeps the path and returns false to end the walk, so the first match is the one
  // returned.
  set.for_each_interface_path(
      storage_port, true,
      [&](const os::DevInfoData& device) { return is_driver_device(set.get(), device); },
      [&](const std::string& found) {
        path = found;
        spdlog::debug("found path: {}", path);
        return false;
      });
  return path;
}

}  // namespace

VornaWinHandle::~VornaWinHandle() {
  // A handle that outlives the machine (static teardown) has nothing left to close.
  if (os::installed() && os::is_valid_handle(native_)) os::io().close_handle(native_);
}

VornaHandlePtr make_win_handle(std::unique_ptr<VornaWinHandle> handle) {
  return VornaHandlePtr(std::move(handle));
}

// A null pointer gives kInvalidHandle rather than being dereferenced.
os::Handle native_handle(const VornaHandlePtr& h) { return h ? h->handle() : os::kInvalidHandle; }

VornaHandlePtr open_kernel_interface() {
  const std::string path = find_driver_path();
  if (path.empty()) {
    spdlog::error("No vorna kernel devif found....");
    return {};
  }
  // Read-write access with read and write sharing, opening only an existing device; the overlapped
  // flag makes I/O on this handle asynchronous.
  const os::Handle native = os::io().create_file(
      path, os::access::kGenericRead | os::access::kGenericWrite, os::share::kRead | os::share::kWrite,
      os::disposition::kOpenExisting, os::file_flag::kOverlapped);
  if (native == os::kInvalidHandle) {
    spdlog::error("Failed to CreateFile: {}", os::get_last_error());
    return {};
  }
  return make_win_handle(std::make_unique<VornaWinHandle>(native));
}

VornaHandlePtr open_device_handle(const std::string& path) {
  // Same access, sharing and disposition as the kernel interface, but without the overlapped flag,
  // so I/O is synchronous.
  const os::Handle native = os::io().create_file(
      path, os::access::kGenericRead | os::access::kGenericWrite, os::share::kRead | os::share::kWrite,
      os::disposition::kOpenExisting, os::file_flag::kAttributeNormal);
  if (native == os::kInvalidHandle) {
    spdlog::error("Failed to CreateFile() {}: {}", path, os::get_last_error());
    return {};
  }
  return make_win_handle(std::make_unique<VornaWinHandle>(native));
}

}  // namespace vorna
