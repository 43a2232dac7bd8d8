// The disks Windows shows for the kernel driver's virtual drives: each
// created virtual drive's namespace arrives as a product disk below the
// driver's adapter ("VORNA" vendor, a T10 identifier carrying the NQN), and
// leaves when the drive is destroyed. Its bytes are kept in a sparse file
// named after the NQN, so a drive stopped and started again (a service
// restart) finds what was written to it; they do not pass through the
// group's members.
#pragma once

#include <string>

#include "vornaserver/platform/driver_records.h"
#include "vornaserver/sim/sim_disk.h"
#include "vornaserver/sim/sim_kernel_driver.h"
#include "vornaserver/sim/sim_storage.h"

namespace vorna::sim {

// The disk of a virtual drive's namespace (without its number and PDO name,
// which the storage gives it).
DiskConfig virtual_drive_disk(const driver::VirtualDriveRecord& vd);

// The id the storage knows the disk of the virtual drive `vd_key` by.
std::string virtual_drive_disk_id(std::uint32_t vd_key);

// Makes the virtual drives of `driver` show as disks of `storage`.
void link_namespace_disks(SimStorage& storage, SimKernelDriver& driver);

}  // namespace vorna::sim
