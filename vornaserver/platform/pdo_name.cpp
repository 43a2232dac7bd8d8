#include "vornaserver/platform/pdo_name.h"

#include <spdlog/spdlog.h>

#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna {

int get_pdo_name(driver::BlockDeviceRecord& record) {
  constexpr int kNoDevice = -2;   // ENOENT
  constexpr int kUnreadable = -22;  // EINVAL
  auto& tree = os::devices();
  const os::WString path = os::to_wide(record.path);

  const os::DevInfoSet set = tree.create_device_info_list();
  if (set == os::kInvalidDevInfoSet) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", os::get_last_error());
    return kNoDevice;
  }
  int result = 0;
  os::DeviceInterfaceData iface;
  os::DevInfoData device;
  if (!tree.open_device_interface(set, path, 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", os::get_last_error());
    result = kNoDevice;
  } else if (!tree.get_device_interface_detail(set, iface, nullptr, 0, nullptr, &device) &&
             os::get_last_error() != os::err::kInsufficientBuffer) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", os::get_last_error());
    result = kUnreadable;
  } else {
    std::array<std::uint8_t, driver::BlockDeviceRecord::PdoName::size> name{};
    os::DevPropType type = 0;
    if (tree.get_device_property(set, device, os::devpkey::kPdoName, &type, name.data(),
                                 static_cast<os::DWord>(name.size()), nullptr, 0) &&
        type == os::devprop_type::kString) {
      record.pdo_name = os::wide_from_le_bytes(name);
    } else {
      spdlog::error("SetupDiGetDeviceProperty failed: {}", os::get_last_error());
      record.pdo_name.clear();
      result = kUnreadable;
    }
  }
  tree.destroy_device_info_list(set);
  return result;
}

}  // namespace vorna
