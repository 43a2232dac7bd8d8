// The disks Windows shows for the kernel driver's virtual drives: each
// created virtual drive's namespace arrives as a product disk below the
// driver's adapter ("VORNA" vendor, a T10 identifier carrying the NQN), and
// leaves when the drive is destroyed. Its bytes are kept in a sparse file
// named after the NQN, so a drive stopped and started again (a service
// restart) finds what was written to it; they do not pass through the
// group's members.
#pragma once

#include "vornaserver/sim/sim_kernel_driver.h"
#include "vornaserver/sim/sim_storage.h"

namespace vorna::sim {

// Makes the virtual drives of `driver` show as disks of `storage`.
void link_namespace_disks(SimStorage& storage, SimKernelDriver& driver);

}  // namespace vorna::sim
