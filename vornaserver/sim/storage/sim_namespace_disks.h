// The disks Windows shows for the kernel driver's virtual drives: each
// created virtual drive's namespace arrives as a product disk below the
// driver's adapter ("VORNA" vendor, a T10 identifier carrying the NQN), and
// leaves when the drive is destroyed. Its reads and writes go through the
// kernel driver's virtual controller to the group's queues, where the GPU's
// engine serves them (sim_virtual_controller.h).
#pragma once

#include <functional>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna::sim {

// Makes the virtual drives of `driver` show as disks of `storage`;
// `work_waiting` raises the driver's activity event (sim_virtual_controller.h).
void link_namespace_disks(SimStorage& storage, SimKernelDriver& driver,
                          std::function<void()> work_waiting = {});

}  // namespace vorna::sim
