// A machine with the kernel driver, the process cleaner, the LED manager and
// an IPC page: the ground every kind of drive is built on in these tests.
#pragma once

#include <memory>
#include <string>

#include "tests/support/driver_machine_test.h"
#include "tests/support/process_cleaner_scope.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/led/vorna_led_manager.h"

namespace vorna::test {

class DriveMachineTest : public DriverMachineTest {
 protected:
  void SetUp() override {
    DriverMachineTest::SetUp();
    services.handle = h;
    services.led_manager = VornaLedManager::GetInstance(h);
    services.ipc_page = ipc.get();
  }
  void TearDown() override {
    services = {};
    cleaner.run();  // the singletons go while the machine is still there
    DriverMachineTest::TearDown();
  }

  static vornapi::PhysicalDriveConfig config(vornapi::PhysicalDriveType type,
                                             const std::string& guid, std::int32_t pd_id = 0) {
    vornapi::PhysicalDriveConfig c;
    c.set_pd_type(type);
    c.set_guid(guid);
    c.set_pd_id(pd_id);
    c.set_dg_id(-1);
    c.set_rebuild_pos(~std::uint64_t{0});
    return c;
  }

  ProcessCleanerScope cleaner;
  std::unique_ptr<IPCPage> ipc = std::make_unique<IPCPage>();
  DriveServices services;
};

}  // namespace vorna::test
