// From one name of a drive to another: the device path of the NVMe
// controller with an NQN (on the inbox driver or on the product driver), its
// PCI address and the address of its slot, its NUMA node, the identifier and
// drive type of a disk path, and the text conversions of every host call.
// Results are 0 or a negative errno (platform/os/error_codes.h), except
// get_dev_numa_node and failed opens of a path: the negated Windows error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna {

// The drive types this lookup gives (values of the schema's PhysicalDriveType).
inline constexpr std::uint32_t kDriveTypeNvmePci = 1;
inline constexpr std::uint32_t kDriveTypeScsi = 3;

inline constexpr std::uint32_t kCodePageUtf8 = 65001;

// Every caller converts UTF-8 (code page 65001); that is the one code page handled.
os::WString utf8_to_wide(std::string_view text, std::uint32_t code_page = kCodePageUtf8);
std::string wide_to_utf8(os::WStringView text, std::uint32_t code_page = kCodePageUtf8);

// True when `text` begins with "\\?\".
bool is_device_path(std::string_view text);

// The packed PCI address of a location text such as "PCI bus 3, device 0,
// function 0" (three numbers: domain 0) or one with a fourth, leading domain
// number. 0, or -22 for a text of another form (the address is not written).
int parse_pci_location(os::WStringView location, std::uint64_t* address);

// The device path of the controller whose NQN equals `nqn` (trailing blanks
// of either side do not count); `product`: among the controllers of the
// product driver instead of the inbox driver. 0, or -2 when none has it.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool product);
// The packed PCI address of that controller's function, or of its parent (the
// slot). 0; -2 when the controller or its parent cannot be found; -22 when a
// property cannot be read or a location has an unknown form. `devpath`, when
// given, receives the controller's device path once it is found.
int get_bdf_by_nqn(const std::string& nqn, std::uint64_t* address, bool product,
                   std::string* devpath = nullptr);
int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t* address, bool product);
// The NUMA node of the controller with `nqn` on either driver: 0; -2 when
// neither presents it (`node` untouched); else as get_dev_numa_node.
int get_numa_node_by_nqn(const std::string& nqn, std::int32_t* node);
// The NUMA node of the device behind `path`: 0, or the negated Windows error
// with the node set to -1.
int get_dev_numa_node(const std::string& path, std::int32_t* node);

// The drive identifier and type of a disk path: the NQN and kDriveTypeNvmePci
// for an NVMe disk of the inbox driver, else the WWID and kDriveTypeScsi.
// -22 for a disk of the product's driver (a virtual drive); -2 for a disk
// without a WWID; the callee's negative error otherwise. Outputs are written
// only on success.
int get_disk_id_by_path(const std::string& path, std::string& id, std::uint32_t* type);

}  // namespace vorna
