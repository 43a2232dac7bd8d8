// A machine with the kernel driver, its handle already open, and the log of
// the case captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna::test {

class DriverMachineTest : public SimMachineTest {
 protected:
  // The description of the case's machine; it must have a `kernel_driver`.
  virtual std::string machine_yaml() const = 0;

  void SetUp() override {
    SimMachineTest::SetUp();
    use_machine(machine_yaml());
    h = open_kernel_interface();
    ASSERT_TRUE(h);
  }
  sim::SimKernelDriver& driver() { return *machine().kernel_driver(); }

  LogCapture log;
  VornaHandlePtr h;
};

}  // namespace vorna::test
