// What the kernel driver knows of the NVMe controllers bound to the product
// driver: a controller bound to it is taken up by the driver only after a few
// queries (the server's retry paths run) and announced as the driver
// announces every controller it takes, one given back to the inbox driver
// is forgotten, and its instance id freed.
#pragma once

#include <functional>
#include <string>

#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna::sim {

// Makes `driver` follow the bindings of the controllers of `storage`; the
// controllers already on the product driver are known at once. `came` raises
// the driver's event that a controller has come, with its NQN: for a present
// controller moved from the inbox driver to the product driver.
void link_nvme_binding(SimStorage& storage, SimKernelDriver& driver,
                       std::function<void(const std::string& nqn)> came = {});

// The qualified name the controller reports: its SUBNQN, or the name the NVMe
// standard builds for a controller without one (vendor ids, serial, model).
std::string reported_nqn(const NvmeControllerConfig& config);

}  // namespace vorna::sim
