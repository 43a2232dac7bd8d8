/*
 * Looks up a controller by its description id on the simulated machine's storage and reads its
 * reported NQN or its driver binding.
 */
#include "tests/support/nvme_controllers.h"

#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna::test {

std::string nqn_of(sim::SimMachine& machine, const char* id) {
  return sim::reported_nqn(machine.storage().nvme_controller(id)->config());
}

bool on_product_driver(sim::SimMachine& machine, const char* id) {
  return !machine.storage().nvme_controller(id)->on_inbox_driver();
}

}  // namespace vorna::test
