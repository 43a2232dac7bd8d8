/*
 * Tests NVMePCIDrive on a simulated machine with two controllers. Making a drive takes the
 * controller from the inbox driver, queries its record and refuses one that fails a limit, handing
 * it back. The drive then runs a SMART worker that parks in the fixture's GatedPacer, so a test
 * decides exactly how many wakes pass before it looks. make() builds PD2 on nv0 unless given a
 * config, and attach() binds nv0 and edits the record the driver will answer before the drive is
 * made. Device operations, the write cache, doorbell forwarding and hot plug are judged by the
 * simulated driver's counters, its injected faults and the captured log.
 */
#include "vornaserver/drives/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include "tests/drives/drive_machine_test.h"
#include "tests/drives/gated_pacer.h"
#include "tests/support/nvme_controllers.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/pci_address.h"

namespace vorna {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using namespace driver;

// nv0's NQN from machine_yaml; make() and attach() default to it.
constexpr const char* kNqn = "nqn.2023-06.dev.vornasim:nv0";

class NvmePciDriveTest : public test::DriveMachineTest {
 protected:
  // discovery_queries: 2 makes the driver answer "unknown" to the first two queries; nocache has
  // vwc: 0 and forced_doorbell_forwarding, which the cache and forwarding tests use as PD3.
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {discovery_queries: 2}
nvme_controllers:
  - id: nv0
    pci_address: '0000:3b:00.0'
    slot_address: '0000:3a:02.0'
    serial: 'SN0001'
    model: 'Test NVMe'
    subnqn: 'nqn.2023-06.dev.vornasim:nv0'
    doorbell_stride: 8
    member_param: 7
    smart: {temperature: 310}
    namespaces: [{size: 1GiB, dlfeat: 1}]
  - id: nocache
    pci_address: '0000:5e:00.0'
    slot_address: '0000:5d:00.0'
    subnqn: 'nqn.2023-06.dev.vornasim:nocache'
    vwc: 0
    forced_doorbell_forwarding: true
    namespaces: [{size: 1GiB, dlfeat: 0}]
)";
  }

  // Every drive made here shares the fixture's one pacer, so its SMART worker parks in the same
  // GatedPacer the test drives.
  std::shared_ptr<NVMePCIDrive> make(vornapi::PhysicalDriveConfig c) {
    return std::make_shared<NVMePCIDrive>(services, c, pacer);
  }
  // Timeout 0 is passed through as it is; the query-attempt test depends on that value.
  std::shared_ptr<NVMePCIDrive> make(std::uint32_t flags = 0, std::uint32_t timeout_ms = 0) {
    auto c = config(vornapi::PDT_NVME_PCI, kNqn, 2);
    c.set_flags(flags);
    c.set_timeout_ms(timeout_ms);
    return make(c);
  }
  // Puts nv0 on the product driver, known to the driver at once, with `edit`
  // applied to what its query answers.
  void attach(const std::function<void(ControllerRecord&)>& edit) {
    // ASSERT here returns from attach() only.
    ASSERT_EQ(bind_nvme(kNqn), 0);
    driver().with_state([&](sim::DriverState& s) {
      auto& c = s.controllers.at(kNqn);
      // With no "unknown" answers left, the first query succeeds and the edited identity is what
      // the drive sees.
      c.queries_before_known = 0;
      edit(c.identity);
    });
  }
  template <class F>
  auto controller(F&& f) {
    // Runs f on nv0's simulated state inside with_state and hands back f's result.
    return driver().with_state([&](sim::DriverState& s) { return f(s.controllers.at(kNqn)); });
  }

  // Counts error lines holding fragment, to check a refused controller logs a single reason.
  int error_lines(const std::string& fragment) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.level == err && line.text.find(fragment) != std::string::npos;
    return n;
  }

  std::shared_ptr<test::GatedPacer> pacer = std::make_shared<test::GatedPacer>();
};

TEST_F(NvmePciDriveTest, TakesTheControllerFromTheInboxDriverAndItsRecord) {
  auto d = make();
  EXPECT_TRUE(test::on_product_driver(machine(), "nv0"));
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  // Two queries answered "unknown" while the driver took the controller up.
  EXPECT_EQ(driver().handled(IOCTL_QUERY_PCI_NVME), 3);
  EXPECT_GE(d->instance(), 0);
  // 1 GiB less 64 MiB, in 512-byte sectors: (1073741824 - 67108864) / 512 = 1966080.
  EXPECT_EQ(d->usable_sectors(), ((1ull << 30) - (64ull << 20)) / 512);
  EXPECT_EQ(d->nr_queues(), 32);
  EXPECT_EQ(d->queue_len(), 10);
  EXPECT_EQ(d->lba_shift(), 9);
  EXPECT_EQ(d->timeout_ms(), 30000u);  // the controller's value replaces the configuration's
  EXPECT_EQ(d->get_member_param(), 7);
  EXPECT_EQ(d->model(), "Test NVMe" + std::string(31, ' '));  // kept padded
  EXPECT_EQ(d->serial(), "SN0001");                            // blanks removed
  EXPECT_EQ(format_bdf(d->slot_bdf()), "0000:3a:02.0");
  EXPECT_EQ(format_bdf(d->dev_bdf()), "0000:3b:00.0");
  EXPECT_TRUE(d->holds_handle());
  EXPECT_FALSE(d->dblfwd());
  EXPECT_EQ(d->get_doorbell_stride(), 8u);
  EXPECT_TRUE(d->smart_valid());
  // The machine's temperature 310 comes out as 310 - 273 = 37; the later SMART test follows the
  // same rule (320 gives 47).
  EXPECT_EQ(d->temperature(), 37);
  std::int32_t slot_id = 0;
  // Construction must have made the slot known to the LED manager.
  EXPECT_EQ(services.led_manager->GetSlotId(d->slot_bdf(), slot_id), 0);
  EXPECT_TRUE(log.contains(info, "PD2 guid: nqn.2023-06.dev.vornasim:nv0 slot bdf: 0000:3a:02.0"));
  EXPECT_TRUE(log.contains(info, "PD2 created: guid nqn.2023-06.dev.vornasim:nv0 state unconfigured good "
                                 "nrq 32 qlen 10 lba 9 to 30000"));
  // The state reached the drive's IPC slot.
  EXPECT_EQ(ipc->pd_state[d->instance()], vornapi::PDS_UNCONFIGURED_GOOD);

  // Dropping the last reference destroys the drive and logs it.
  d.reset();
  EXPECT_TRUE(log.contains(info, "PD2 destroyed: guid nqn.2023-06.dev.vornasim:nv0"));
}

TEST_F(NvmePciDriveTest, QueriesAtLeastTwentyTimesOrOncePerSecondOfTheTimeout) {
  const struct {
    std::uint32_t timeout_ms;
    int attempts;
  } cases[] = {{0, 20}, {20000, 20}, {45500, 46}};
  for (const auto& c : cases) {
    // Bound again each case, because a failed drive hands the controller back to the inbox driver.
    ASSERT_EQ(bind_nvme(kNqn), 0);
    // 1000 "unknown" answers outlast every attempt, so the query count equals the drive's attempt
    // limit: 20 for timeouts 0 and 20000, 46 for 45500 ms.
    driver().with_state([](sim::DriverState& s) { s.controllers.at(kNqn).queries_before_known = 1000; });
    const int before = driver().handled(IOCTL_QUERY_PCI_NVME);
    auto d = make(0, c.timeout_ms);
    EXPECT_EQ(driver().handled(IOCTL_QUERY_PCI_NVME) - before, c.attempts) << c.timeout_ms;
    EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
    EXPECT_EQ(d->instance(), -1);
    // Handed back to the inbox driver.
    EXPECT_FALSE(test::on_product_driver(machine(), "nv0"));
    EXPECT_TRUE(log.contains(err, "nvme nqn.2023-06.dev.vornasim:nv0 failed to query info"));
    EXPECT_TRUE(log.contains(err, "nqn.2023-06.dev.vornasim:nv0: init_drive failed"));
  }
}

TEST_F(NvmePciDriveTest, RefusesControllersTheDataPathCannotServe) {
  const struct {
    std::function<void(ControllerRecord&)> edit;
    const char* message;
  } cases[] = {
      // MDTS is checked first, whatever else is wrong.
      {[](ControllerRecord& r) { r.max_transfer_pages = 31; r.mpsmin = 1; r.lba_shift = 10; },
       "nvme nqn.2023-06.dev.vornasim:nv0 has too small MDTS: 31 pages"},
      {[](ControllerRecord& r) { r.mpsmin = 1; }, "nvme nqn.2023-06.dev.vornasim:nv0 MPSMIN is not zero(1)"},
      {[](ControllerRecord& r) { r.queue_length = 7; },
       "nvme nqn.2023-06.dev.vornasim:nv0 has too small queue len: 7"},
      {[](ControllerRecord& r) { r.io_queues = 3; },
       "nvme nqn.2023-06.dev.vornasim:nv0 supports too few I/O queues: 3"},
      {[](ControllerRecord& r) { r.lba_shift = 10; },
       "nvme nqn.2023-06.dev.vornasim:nv0 LBA shift not supported: 10"},
  };
  for (const auto& c : cases) {
    // Each case attaches afresh, since the previous refusal handed nv0 back.
    attach(c.edit);
    log.clear();
    auto d = make();
    EXPECT_EQ(d->state(), vornapi::PDS_MISSING) << c.message;
    // The first case breaks three limits yet only the MDTS error may appear, so checks stop at the
    // first failure.
    EXPECT_EQ(error_lines("nvme nqn"), 1) << c.message;
    EXPECT_TRUE(log.contains(err, c.message));
    EXPECT_FALSE(test::on_product_driver(machine(), "nv0")) << c.message;
    // After a refusal the drive's query returns an empty record.
    EXPECT_EQ(d->query(), ControllerRecord{}) << c.message;
  }

  // The smallest accepted values; a long queue length is kept at 15.
  attach([](ControllerRecord& r) {
    r.max_transfer_pages = 32;
    r.queue_length = 8;
    r.io_queues = 4;
    r.lba_shift = 12;
  });
  // 32 pages, queue length 8, 4 queues and LBA shift 12 are all accepted.
  EXPECT_EQ(make()->queue_len(), 8);
  attach([](ControllerRecord& r) { r.queue_length = 200; });
  EXPECT_EQ(make()->queue_len(), 15);
}

TEST_F(NvmePciDriveTest, UsableSectorsAreCappedAndRoundedToEight) {
  const struct {
    std::uint64_t restricted, capacity, usable;
  } cases[] = {{1000, 2000, 1000}, {1003, 2000, 1000}, {0, 2003, 2000}, {5000, 2003, 2000}};
  for (const auto& c : cases) {
    attach([&](ControllerRecord& r) { r.capacity_sectors = c.capacity; });
    auto cfg = config(vornapi::PDT_NVME_PCI, kNqn, 2);
    cfg.set_restricted_nr_sects(c.restricted);
    EXPECT_EQ(make(cfg)->usable_sectors(), c.usable) << c.restricted << " " << c.capacity;
  }
}

TEST_F(NvmePciDriveTest, SmartIsPolledEvery32ndWakeAndPickedUpByCheckSmart) {
  auto d = make();
  auto nv0 = machine().storage().nvme_controller("nv0");
  // Lets the worker finish its first round before the log is edited.
  pacer->wait_parked();
  EXPECT_EQ(d->temperature(), 37);  // read once while initialising

  // Stores 320 little-endian in the two temperature bytes: 64 low, 1 high.
  nv0->edit_smart([](os::nvme::SmartLog& s) { s.temperature[0] = 320 & 0xFF; s.temperature[1] = 320 >> 8; });
  // 31 wakes do not reach a poll; the 32nd reads the log, and check_smart then shows 47.
  pacer->pass(31);
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->temperature(), 37);
  pacer->pass(1);
  EXPECT_FALSE(d->check_smart());  // health never changes the state from here
  EXPECT_EQ(d->temperature(), 47);
  // Byte 1 of the copied log is the low temperature byte written above.
  EXPECT_EQ(d->smart_log()[1], 320 & 0xFF);

  // A drive that is not usable keeps its old copy.
  nv0->edit_smart([](os::nvme::SmartLog& s) { s.temperature[0] = 330 & 0xFF; s.temperature[1] = 330 >> 8; });
  // The worker reads 330 during these wakes, but check_smart copies nothing while the drive is
  // offline; once it is online again, 57 appears.
  pacer->pass(32);
  d->set_marker(vornapi::PDM_OFFLINE);
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->temperature(), 47);
  d->set_marker(vornapi::PDM_ONLINE);
  d->check_smart();
  EXPECT_EQ(d->temperature(), 57);

  // A disabled controller is not read; a reset resumes the reads.
  ASSERT_EQ(d->disable_device(), 0);
  nv0->edit_smart([](os::nvme::SmartLog& s) { s.temperature[0] = 340 & 0xFF; s.temperature[1] = 340 >> 8; });
  pacer->pass(32);
  d->check_smart();
  EXPECT_EQ(d->temperature(), 57);
  ASSERT_EQ(d->reset_device(), 0);
  pacer->pass(32);
  d->check_smart();
  EXPECT_EQ(d->temperature(), 67);
}

TEST_F(NvmePciDriveTest, DeviceOperationsGoThroughTheDriver) {
  auto d = make();
  // Reads a SimController member through a pointer to member, under the driver's state access.
  const auto nv0 = [&](auto field) { return controller([&](sim::SimController& c) { return c.*field; }); };
  ASSERT_EQ(d->reset_device(), 0);
  ASSERT_EQ(d->disable_device(), 0);
  EXPECT_EQ(nv0(&sim::SimController::resets), 1);
  EXPECT_TRUE(nv0(&sim::SimController::disabled));
  // The base reset re-enables the controller that disable_device turned off.
  EXPECT_EQ(d->reset(), 0);
  EXPECT_FALSE(nv0(&sim::SimController::disabled));

  // Dealloc trims the whole controller; the driver's failure is returned.
  std::vector<std::uint8_t> block(4096, 0xAB);
  // A block of 0xAB is written first, so zeros read back after dealloc show the trim reached the
  // controller.
  ASSERT_EQ(d->internal_write_at(block.data(), 0, block.size()), 0);
  ASSERT_EQ(d->dealloc(), 0);
  EXPECT_EQ(nv0(&sim::SimController::deallocations), 1);
  std::vector<std::uint8_t> back(4096, 1);
  InternalIoRequest read{0, 0, kInternalRead, reinterpret_cast<std::uint64_t>(back.data()), 0, 4096};
  ASSERT_EQ(d->internal_io(read), 0);
  EXPECT_EQ(back, std::vector<std::uint8_t>(4096, 0));
  driver().faults().fail(IOCTL_PCI_NVME_DEALLOC, 31);
  EXPECT_LT(d->dealloc(), 0);
  EXPECT_TRUE(log.contains(err, "Failed to dealloc PD2"));

  // A failed internal request marks the drive; a reset clears the mark.
  driver().faults().fail(IOCTL_PCI_INTERNAL_IO, 31);
  // The failed internal request sets internal_io_failed, which only reset_device clears.
  EXPECT_NE(d->internal_io(read), 0);
  EXPECT_TRUE(d->internal_io_failed());
  EXPECT_TRUE(log.contains(err, "Failed to do internal IO to PD2: -5"));
  ASSERT_EQ(d->reset_device(), 0);
  EXPECT_FALSE(d->internal_io_failed());

  // A failed reset keeps the drive as it is here; the base's reset then takes it out.
  driver().faults().fail(IOCTL_PCI_NVME_RESET, 31);
  EXPECT_LT(d->reset_device(), 0);
  EXPECT_TRUE(log.contains(err, "Failed to reset PD2"));
}

TEST_F(NvmePciDriveTest, WriteCacheCommandsNeedACache) {
  auto d = make();
  bool enabled = false;
  // nv0 reports its cache on; set_vwc(false) turns off the simulated cache and sets PDF_VWC_OFF.
  ASSERT_EQ(d->get_vwc(enabled), 0);
  EXPECT_TRUE(enabled);
  ASSERT_EQ(d->set_vwc(false), 0);
  EXPECT_FALSE(machine().storage().nvme_controller("nv0")->write_cache_enabled());
  EXPECT_TRUE(d->has_flag(vornapi::PDF_VWC_OFF));
  ASSERT_EQ(d->get_vwc(enabled), 0);
  EXPECT_FALSE(enabled);

  // On nocache, get_vwc succeeds but reports off, while set_vwc and dealloc both return -129.
  auto c = config(vornapi::PDT_NVME_PCI, "nqn.2023-06.dev.vornasim:nocache", 3);
  auto plain = make(c);
  ASSERT_EQ(plain->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  enabled = true;
  EXPECT_EQ(plain->get_vwc(enabled), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(plain->set_vwc(false), -129);
  EXPECT_EQ(plain->dealloc(), -129);  // deallocated blocks do not read back as zeros
  EXPECT_TRUE(log.contains(spdlog::level::debug, "PD3 does not support dealloc"));
}

TEST_F(NvmePciDriveTest, DoorbellForwardingChosenByFlagOrDriver) {
  // The flag alone turns forwarding on, forces kernel memory in the driver for this NQN and sets
  // the stride to 4.
  auto d = make(vornapi::PDF_DBLFWD);
  EXPECT_TRUE(d->dblfwd());
  EXPECT_TRUE(d->force_kmem());
  EXPECT_TRUE(log.contains(info, "PD2: Manually enabled doorbell forwarding"));
  EXPECT_TRUE(driver().with_state([](sim::DriverState& s) { return s.forced_kernel_memory.count(kNqn) == 1; }));
  EXPECT_EQ(d->get_doorbell_stride(), 4u);  // not the controller's 8

  // Forwarding needs one of the GPU's four groups.
  for (const std::int32_t dg : {4, -1}) {
    auto bad = make(vornapi::PDF_DBLFWD);
    bad->bind_dg(dg, false);
    bad->setup_doorbell_forward();
    EXPECT_EQ(bad->state(), vornapi::PDS_MISSING);
    EXPECT_TRUE(log.contains(err, "PD2 incorrect DG id: " + std::to_string(dg)));
  }
  d = make(vornapi::PDF_DBLFWD);
  const auto setups = [&] { return controller([](sim::SimController& c) { return c.doorbell_setups; }); };
  const auto clears = [&] { return controller([](sim::SimController& c) { return c.doorbell_clears; }); };
  // Counted from here, so the earlier drives' setups and clears do not count.
  const int setups_before = setups(), clears_before = clears();
  d->bind_dg(1, false);
  // The driver records the drive's instance, 32 and the bound group 1.
  ASSERT_EQ(d->setup_doorbell_forward(), 0);
  EXPECT_EQ(controller([](sim::SimController& c) { return c.doorbell_forwarding; }),
            (DoorbellForwardRecord{static_cast<std::uint32_t>(d->instance()), 32, 1}));
  ASSERT_EQ(d->clear_doorbell_forward(), 0);
  EXPECT_FALSE(controller([](sim::SimController& c) { return c.doorbell_forwarding.has_value(); }));
  // A reset clears the forwarding and sets it up again.
  ASSERT_EQ(d->reset_device(), 0);
  // Each count is 2: one explicit call plus one from the reset, which clears and then sets up
  // again.
  EXPECT_EQ(setups() - setups_before, 2);
  EXPECT_EQ(clears() - clears_before, 2);
  // Going away clears it too.
  d.reset();
  // Destruction clears a third time.
  EXPECT_EQ(clears() - clears_before, 3);

  // The driver may force it for a controller.
  auto forced = make(config(vornapi::PDT_NVME_PCI, "nqn.2023-06.dev.vornasim:nocache", 3));
  EXPECT_TRUE(forced->dblfwd());
  EXPECT_TRUE(log.contains(info, "PD3 forced doorbell forward by driver"));
}

// A hot-removed drive is not read any more; the hot-plug's initialisation
// reads it and resumes the worker.
TEST_F(NvmePciDriveTest, HotRemovalPausesTheSmartReads) {
  auto d = make();
  auto nv0 = machine().storage().nvme_controller("nv0");
  // The storage query for adapter protocol-specific data, counted as one SMART log page read.
  const sim::StorageRequestMade protocol_query{os::storage::ioctl::kQueryProperty,
                                               os::storage::property::kAdapterProtocolSpecific};
  const auto queries = [&] { return nv0->faults()->requests().count(protocol_query); };
  pacer->wait_parked();
  // One full round first, so the count below starts between polls.
  pacer->pass(32);
  const int before = queries();
  pacer->pass(32);
  ASSERT_EQ(queries(), before + 1) << "one log page read each 32 wakes";

  ASSERT_EQ(d->hot_removed(), 0);
  // After removal, 64 wakes, two polling rounds, make no read.
  pacer->pass(64);
  EXPECT_EQ(queries(), before + 1);

  // The hot plug's initialisation reads the log itself; 32 more wakes then add exactly one read,
  // showing the worker runs again.
  ASSERT_EQ(d->hot_plugged(), 0);
  const int plugged = queries();
  EXPECT_GT(plugged, before + 1);
  pacer->pass(32);
  EXPECT_EQ(queries(), plugged + 1);
}

TEST_F(NvmePciDriveTest, HotRemovalAndHotPlug) {
  auto d = make();
  // Hot plug on a present drive, and a second hot removal, both return -103 and change nothing.
  EXPECT_EQ(d->hot_plugged(), -103);
  ASSERT_EQ(d->hot_removed(), 0);
  EXPECT_EQ(d->state(), vornapi::PDS_MISSING);
  EXPECT_EQ(d->instance(), -1);
  EXPECT_FALSE(d->holds_handle());
  EXPECT_EQ(d->hot_removed(), -103);
  EXPECT_TRUE(log.contains(warn, "PD2 hotremoved in missing state missing"));
  // With the controller gone, dealloc returns -19.
  EXPECT_EQ(d->dealloc(), -19);

  ASSERT_EQ(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), vornapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_GE(d->instance(), 0);
  EXPECT_TRUE(log.contains(info, "PD2 hotplugged, state unconfigured good"));
}

}  // namespace
}  // namespace vorna
