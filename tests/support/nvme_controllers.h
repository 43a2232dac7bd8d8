// What a case asks of the machine's NVMe controllers, by their id in the
// machine description.
#pragma once

#include <string>

#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna::test {

// The NQN controller `id` reports.
std::string nqn_of(sim::SimMachine& machine, const char* id);
// Whether controller `id` is bound to the product's driver.
bool on_product_driver(sim::SimMachine& machine, const char* id);

}  // namespace vorna::test
