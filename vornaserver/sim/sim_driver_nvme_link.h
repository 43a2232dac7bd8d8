// Lets the simulated kernel driver find the machine's NVMe controllers that
// are bound to it: a controller on the product driver becomes known to the
// driver by its NQN (after a few queries, as a driver still starting it up
// answers), with its registers, capacity and namespace storage; one that is
// unbound or removed is forgotten again.
#pragma once

#include <memory>
#include <vector>

#include "vornaserver/sim/sim_kernel_driver.h"
#include "vornaserver/sim/sim_nvme.h"

namespace vorna::sim {

inline constexpr int kQueriesBeforeKnown = 2;

void link_nvme_controllers(SimKernelDriver& driver,
                           std::vector<std::shared_ptr<SimNvmeController>> controllers);

// What the driver reports of a controller bound to it (instance left to the driver).
driver::ControllerRecord controller_identity(const SimNvmeController& controller);

}  // namespace vorna::sim
