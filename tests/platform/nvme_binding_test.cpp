// Binding a controller of the simulated machine: what the host shows, the
// events it raises and what the kernel driver learns, as a switch changes them.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna {
namespace {

using Kind = sim::SimDeviceEvent::Kind;

class NvmeBinding : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    controller = machine().storage().nvme_controller("nvme0");
    ASSERT_TRUE(controller);
    port = controller->config().port_path;
    disk = machine().storage().disk("nvme0n1")->config().interface_path;
    nqn = sim::reported_nqn(controller->config());
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
  }
  std::vector<sim::SimDeviceEvent> events() {
    machine().device_events().wait_idle();
    return machine().device_events().history();
  }
  int query(driver::ControllerRecord* record) {
    record->nqn = nqn;
    return ioctl_query_pci_nvme(handle, *record);
  }

  std::shared_ptr<sim::SimNvmeController> controller;
  std::string port, disk, nqn;
  VornaHandlePtr handle;
};

TEST_F(NvmeBinding, TheProductDriverTakesTheDiskAwayAndTheKernelDriverTheController) {
  auto& tree = machine().device_tree();
  ASSERT_TRUE(tree.device_of_interface(disk));
  driver::ControllerRecord record;
  EXPECT_EQ(query(&record), -12);  // on the inbox driver: unknown to ours

  ASSERT_EQ(switch_driver(os::to_wide(port), true), 0);
  EXPECT_FALSE(controller->on_inbox_driver());
  EXPECT_FALSE(tree.device_of_interface(disk));
  EXPECT_TRUE(tree.device_of_interface(port));
  const sim::SimDeviceEvent expected[] = {
      {Kind::kInterfaceRemoval, os::interface_class::kDisk, disk},
      {Kind::kInterfaceRemoval, os::interface_class::kStoragePort, port},
      {Kind::kInterfaceArrival, os::interface_class::kStoragePort, port},
  };
  EXPECT_EQ(events(), std::vector<sim::SimDeviceEvent>(std::begin(expected), std::end(expected)));

  // The driver takes the controller up only after a few queries.
  const int discovery = machine().kernel_driver()->options().discovery_queries;
  ASSERT_GT(discovery, 0);
  for (int i = 0; i < discovery; ++i) EXPECT_EQ(query(&record), -12) << i;
  ASSERT_EQ(query(&record), 0);
  EXPECT_EQ(record.capacity_sectors, ((1ull << 30) - (64ull << 20)) / 512);  // less the metadata tail
  EXPECT_EQ(record.lba_shift, 9);
  EXPECT_EQ(record.serial, "VSN0000000000000001 ");

  // Back to the inbox driver: the disk returns, the kernel driver forgets.
  ASSERT_EQ(switch_driver(os::to_wide(port), false), 0);
  EXPECT_TRUE(tree.device_of_interface(disk));
  const auto all = events();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), (sim::SimDeviceEvent{Kind::kInterfaceArrival, os::interface_class::kDisk, disk}));
  EXPECT_EQ(query(&record), -12);
}

// Events reach listeners on the machine's thread, after the switch returned.
TEST_F(NvmeBinding, EventsArriveOnTheMachinesThread) {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  const int id = machine().device_events().subscribe([&](const sim::SimDeviceEvent&) {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  });
  ASSERT_EQ(switch_driver_with_commands(port, true), 0);
  machine().device_events().wait_idle();
  machine().device_events().unsubscribe(id);
  std::lock_guard lock(mutex);
  ASSERT_EQ(threads.size(), 3u);
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

// The inbox driver is found below the Windows folder, wherever that lies.
TEST(NvmeBindingElsewhere, UnbindsWithWindowsOnAnotherDrive) {
  test::TempDir root;
  auto machine = test::make_machine(root.path(), R"(
windows: {windows_directory: 'D:\Windows'}
nvme_controllers:
  - id: nvme9
    pci_address: '0000:09:00.0'
    slot_address: '0000:00:09.0'
    driver: vorna
    vendor_id: 0x1e5a
    serial: 'VSN9'
    model: 'Vorna Sim NVMe'
    subnqn: 'nqn.2023-06.dev.vornasim:nvme:VSN9'
    namespaces: [{nsid: 1, size: 64MiB, lbads: 9}]
)");
  ASSERT_NE(machine, nullptr);
  const auto controller = machine->storage().nvme_controller("nvme9");
  test::LogCapture log;
  ASSERT_EQ(switch_driver(os::to_wide(controller->config().port_path), false), 0);
  EXPECT_TRUE(controller->on_inbox_driver());
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Set driver to Standard NVM Express Controller"));
}

}  // namespace
}  // namespace vorna
