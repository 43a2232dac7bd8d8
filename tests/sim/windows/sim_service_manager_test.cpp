/*
 * Tests the simulated service control manager: it refuses controls unless a service is running,
 * and the dispatcher fails until the process is marked as started as a service. A services.yaml in
 * the state dir that fails to parse makes SimMachine::create fail with the file named in the
 * error.
 */
#include "vornaserver/sim/windows/sim_service_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna::sim {
namespace {

using SimServiceManagerTest = test::SimMachineTest;

TEST_F(SimServiceManagerTest, TheManagerTakesControlsOnlyFromARunningService) {
  auto& scm = machine().service_manager();
  // No service is running yet, so the stop control returns kErrorServiceNotActive.
  EXPECT_EQ(scm.send_control(os::service::kControlStop), kErrorServiceNotActive);
  EXPECT_FALSE(scm.start_service_ctrl_dispatcher({{u"VornaServer", [](os::DWord, char16_t**) {}}}));
  EXPECT_EQ(os::get_last_error(), os::err::kFailedServiceControllerConnect);
  // Started as a service, a main that never registers a handler ends the dispatcher.
  scm.set_started_as_service(true);
  os::WString seen;
  EXPECT_TRUE(scm.start_service_ctrl_dispatcher(
      {{u"VornaServer", [&](os::DWord argc, char16_t** argv) { seen = argc == 1 ? argv[0] : u""; }}}));
  EXPECT_EQ(seen, u"VornaServer");
  // The main returned without registering a handler, so nothing is running to take the stop.
  EXPECT_EQ(scm.send_control(os::service::kControlStop), kErrorServiceNotActive);
}

TEST_F(SimServiceManagerTest, AnUnreadableServiceListKeepsTheMachineFromBeingBuilt) {
  // Writes truncated YAML into the current machine's state dir; building again over the same root
  // has to read it.
  std::ofstream(machine().state_dir() / "services.yaml") << "services: [ {name: ";
  std::string error;
  auto again = SimMachine::create(MachineDescription::embedded_default(),
                                  SimOptions{root(), true}, &error);
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(error.find("services.yaml"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorna::sim
