// The host's disks and NVMe controllers as lists of device paths, found by
// walking the device tree's interfaces, and the driver names that tell the
// product's devices from the inbox driver's.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <set>
#include <string>

namespace vorna {

// The driver description of a device bound to the product's driver.
inline constexpr const char* kVornaNvmeDriverDesc = "Vorna NVMe Controller";
// The INF file of the inbox NVMe driver (below the Windows folder, which is
// asked for; this is where it lies usually).
inline constexpr const char* kInboxNvmeInf = "C:\\Windows\\INF\\stornvme.inf";

// Adds the device paths of present disks: disks of the product's driver
// (friendly name beginning with "vorna" in any case) when `product`, else the
// others; of those the NVMe disks ("ven_nvme" or "VEN_NVME" in the path) when
// `nvme`, else the rest. 0, or -EIO when the disks cannot be enumerated.
int list_disk_paths(std::set<std::string>& paths, bool product, bool nvme);
// The disks that are neither NVMe disks of the inbox driver nor disks of the product's driver.
int list_all_disk_paths(std::set<std::string>& paths);
// Adds the storage-port paths of the NVMe controllers bound to the product's
// driver (`product`) or to the inbox NVMe driver. 0, or -EIO as above.
int vorna_os_nvme_list(std::set<std::string>& paths, bool product);

}  // namespace vorna
