/*
 * Reads system attributes through a WMI query and the processor's SKU class from one byte of a PCI
 * configuration space. get_sysinfo maps a known key to its WMI class and property; any other key
 * is read as a property of that name from the default class. get_cpu_sku reads one byte and maps
 * it to a class text.
 */
#include "vornaserver/platform/sysinfo.h"

#include <spdlog/spdlog.h>

#include <string_view>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/pci_device.h"
#include "vornaserver/platform/wmi.h"

namespace vorna {
namespace {

// One known key and where its value lives: the WMI class queried and the property read from each
// instance.
struct SysinfoSource {
  std::string_view key;
  std::string_view class_name;
  std::u16string_view property;
};

constexpr SysinfoSource kSources[] = {
    {"sys_vendor", "Win32_ComputerSystem", u"Manufacturer"},
    {"product_name", "Win32_ComputerSystem", u"Model"},
    {"product_version", "Win32_ComputerSystemProduct", u"Version"},
    {"bios_version", "Win32_BIOS", u"SMBIOSBIOSVersion"},
};

// A key not in kSources is read as a property of this class, so the key "Manufacturer" gives the
// same text as "sys_vendor".
constexpr std::string_view kDefaultClass = "Win32_ComputerSystem";

// Matches the header's 0000:ff:1e.3: segment 0, bus 0xFF, device 0x1E, function 3.
constexpr std::uint64_t kCpuSkuFunction = pack_pci_address(0, 0xFF, 0x1E, 3);
constexpr std::uint32_t kCpuSkuOffset = 0x94;

}  // namespace

int get_sysinfo(std::string& value, const std::string& key) {
  std::string class_name(kDefaultClass);
  os::WString property = os::to_wide(key);
  for (const auto& source : kSources) {
    if (source.key == key) {
      class_name = source.class_name;
      property = source.property;
      break;
    }
  }
  if (wmi_query(u"ROOT\\CIMV2", property, class_name, value) != 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", key, os::get_last_error());
    return os::kFailed;
  }
  return 0;
}

int get_cpu_sku(const VornaHandlePtr& handle, std::string& sku) {
  const PciDevice uncore{kCpuSkuFunction, handle};
  // Only the two listed byte values map to a class. Every other value gives "none", and the
  // function still returns 0.
  switch (uncore.read8(kCpuSkuOffset)) {
    case 0xC0:
      sku = "xcc";
      break;
    case 0x40:
      sku = "mcc";
      break;
    default:
      sku = "none";
      break;
  }
  return 0;
}

}  // namespace vorna
