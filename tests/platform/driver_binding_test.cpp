/*
 * Tests how switch_driver and switch_driver_with_commands move one simulated NVMe controller
 * between its inbox driver and the product driver. The fixture registers the controller with both
 * drivers offered and stubs the diskperf and taskkill programs. Each program run and each driver
 * installation is appended under a mutex to one shared sequence, so a test can compare their exact
 * order. driver_of reads the bound driver's description back from the device tree. The cases cover
 * the commands around a switch, the no-op when already bound, finding the inbox entry by its INF,
 * a missing target driver, a reboot request, each failing device-tree step, and concurrent
 * switches.
 */
#include "vornaserver/platform/driver_binding.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/errors.h"

namespace vorna {
namespace {

using sim::DeviceTreeCall;
using sim::PropertyValue;

// The instance id keys the device in the simulated tree, while the storage-port interface path of
// the same device is what the switch functions receive; the lowercase form must stay consistent
// with the instance id.
constexpr const char* kInstance = "PCI\\VEN_1D82&DEV_0101\\4&2B1C&0&0010";
constexpr const char* kPort =
    "\\\\?\\pci#ven_1d82&dev_0101#4&2b1c&0&0010#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
constexpr const char* kInboxDesc = "Standard NVM Express Controller";

// Positional fields: the first is the description and the second the INF path, both read back by
// later tests, and the last is needs_reboot. Both specs carry the same id list, so either can be
// offered for a controller.
const sim::SimDriverSpec kInbox{kInboxDesc, "C:\\Windows\\INF\\stornvme.inf", "Standard NVM Express Controller", "Windows", "Stornvme_Inst", {"PCI\\CC_010802"}, false};
const sim::SimDriverSpec kProduct{"Vorna NVMe Controller", "C:\\Windows\\INF\\oem7.inf", "Brindlemoor", "Brindlemoor", "VornaNvme_Inst", {"PCI\\CC_010802"}, false};

// One NVMe controller on the inbox driver. Every auxiliary command and every
// driver installation lands in one sequence, so their order shows.
class DriverBinding : public test::SimMachineTest {
 protected:
  // The base SetUp must run first so machine() exists before the controller and the programs are
  // added to it.
  void SetUp() override {
    test::SimMachineTest::SetUp();
    add_controller(kInstance, kPort, {kInbox, kProduct});
    for (const char* program : {"diskperf", "taskkill"}) {
      // The handler joins argv with single spaces, so a recorded line reads exactly as the command
      // line was passed, redirections included. Returning 0 makes every run look successful to the
      // caller.
      machine().processes().add_program(program, [this](const auto& argv, auto&) {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        record(line);
        return sim::DWord{0};
      });
    }
  }

  // The description property starts as the inbox text, so every new controller begins bound to the
  // inbox driver. on_install records its line before returning install_error, so a failing
  // installation still shows in the sequence. ASSERT_TRUE inside a helper returns only from the
  // helper; the test itself goes on.
  void add_controller(const std::string& instance, const std::string& port,
                      std::vector<sim::SimDriverSpec> drivers) {
    sim::SimDeviceSpec spec;
    spec.instance_id = instance;
    spec.properties[os::devpkey::kDriverDesc] = PropertyValue::string(kInboxDesc);
    spec.interfaces.push_back({os::interface_class::kStoragePort, port, true, {}});
    spec.compatible_drivers = std::move(drivers);
    spec.on_install = [this](const sim::SimDriverSpec& driver) {
      record("install " + driver.description);
      return install_error;
    };
    std::string error;
    ASSERT_TRUE(machine().device_tree().add_device(std::move(spec), &error)) << error;
  }

  // Locked because TheBindingLockKeepsSwitchesWhole records from three threads at once.
  void record(const std::string& what) {
    std::lock_guard lock(mutex);
    sequence.push_back(what);
  }
  // Swaps the sequence for an empty one, so each call returns only what happened since the
  // previous call.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(sequence, {});
  }
  // Reads the stored bytes as two-byte units, keeping the low byte of each and stopping at the
  // first zero low byte or when fewer than two bytes remain. An absent property gives "".
  std::string driver_of(const std::string& instance = kInstance) {
    const auto value = machine().device_tree().property(instance, os::devpkey::kDriverDesc);
    if (!value) return "";
    std::string text;
    for (size_t k = 0; k + 1 < value->bytes.size() && value->bytes[k] != 0; k += 2) {
      text.push_back(static_cast<char>(value->bytes[k]));
    }
    return text;
  }

  std::mutex mutex;
  std::vector<std::string> sequence;
  // Returned by every simulated installation; a nonzero value makes the install step fail after it
  // has been recorded.
  sim::DWord install_error = 0;
};

// Binding runs three commands before the install and one after it; unbinding runs the same
// commands around installing the inbox driver.
TEST_F(DriverBinding, BindAndUnbindRunTheCommandsAroundTheSwitch) {
  test::LogCapture log;
  ASSERT_EQ(switch_driver_with_commands(kPort, true), 0);
  const std::vector<std::string> bind = {
      "diskperf.exe -N >nul 2>&1",
      "taskkill /F /IM taskmgr* >nul 2>&1",
      "taskkill /F /IM wmiapsrv* >nul 2>&1",
      "install Vorna NVMe Controller",
      "diskperf.exe -Y >nul 2>&1",
  };
  EXPECT_EQ(taken(), bind);
  EXPECT_EQ(driver_of(), "Vorna NVMe Controller");
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "Current driver 'Standard NVM Express Controller'; vorna_binded=false, "
                           "bind to vorna"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Compat Driver: Standard NVM Express Controller"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Set driver to Vorna NVMe Controller"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Setting driver done"));

  ASSERT_EQ(switch_driver_with_commands(kPort, false), 0);
  auto unbind = bind;
  // Only the installed driver differs between the two directions; every command line is the same.
  unbind[3] = "install Standard NVM Express Controller";
  EXPECT_EQ(taken(), unbind);
  EXPECT_EQ(driver_of(), kInboxDesc);
  // Zero open sets shows that every device information set opened during both switches was closed
  // again.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
  // The command lines go to the program table as they stand.
  EXPECT_EQ(machine().processes().command_log().front(), "diskperf.exe -N >nul 2>&1");
}

// Unbinding a device already on the inbox driver, or binding one already on the product driver,
// installs nothing. The install log therefore holds only the single real bind.
TEST_F(DriverBinding, ADeviceOnTheWantedDriverIsLeftAlone) {
  test::LogCapture log;
  EXPECT_EQ(switch_driver(os::to_wide(kPort), false), 0);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Driver already binded"));
  ASSERT_EQ(switch_driver(os::to_wide(kPort), true), 0);
  log.clear();
  EXPECT_EQ(switch_driver(os::to_wide(kPort), true), 0);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Driver already binded"));
  EXPECT_EQ(machine().device_tree().install_log().size(), 1u);
}

// The product is listed first and the inbox entry has a different description and an uppercase
// file name. Unbinding still reaches that entry, so it is not chosen by list position or by the
// inbox description text.
TEST_F(DriverBinding, TheInboxDriverIsFoundByItsInfWhateverTheLetterCase) {
  const std::string instance = "PCI\\VEN_1D82&DEV_0101\\4&2B1C&0&0020";
  const std::string port =
      "\\\\?\\pci#ven_1d82&dev_0101#4&2b1c&0&0020#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  auto inbox = kInbox;
  inbox.description = "NVM Express Controller (inbox)";
  inbox.inf_path = "c:\\windows\\inf\\STORNVME.INF";
  add_controller(instance, port, {kProduct, inbox});
  ASSERT_EQ(switch_driver(os::to_wide(port), true), 0);
  ASSERT_EQ(switch_driver(os::to_wide(port), false), 0);
  EXPECT_EQ(driver_of(instance), "NVM Express Controller (inbox)");
}

// Nothing changed is no success: the caller would believe the device bound.
TEST_F(DriverBinding, AMissingWantedDriverIsAFailure) {
  const std::string instance = "PCI\\VEN_1D82&DEV_0101\\4&2B1C&0&0030";
  const std::string port =
      "\\\\?\\pci#ven_1d82&dev_0101#4&2b1c&0&0030#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  add_controller(instance, port, {kInbox});
  test::LogCapture log;
  EXPECT_EQ(switch_driver(os::to_wide(port), true), -19);
  EXPECT_TRUE(log.contains(spdlog::level::err, "No compatible driver to bind to vorna"));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Setting driver failed"));
  EXPECT_EQ(driver_of(instance), kInboxDesc);
  EXPECT_TRUE(machine().device_tree().install_log().empty());
}

// needs_reboot only adds an info-level request to reboot; the result stays 0.
TEST_F(DriverBinding, ARebootRequestStillCountsAsSuccess) {
  const std::string instance = "PCI\\VEN_1D82&DEV_0101\\4&2B1C&0&0040";
  const std::string port =
      "\\\\?\\pci#ven_1d82&dev_0101#4&2b1c&0&0040#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  auto product = kProduct;
  product.needs_reboot = true;
  add_controller(instance, port, {kInbox, product});
  test::LogCapture log;
  EXPECT_EQ(switch_driver(os::to_wide(port), true), 0);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Please reboot to finish!!!\n"));
}

// Each case arranges one fault, names a path, and gives the expected result and the error text
// that must be logged. The second case needs no fault because its path matches no device. The last
// case lets the tree call succeed but makes on_install return kGenFailure, so the failure is
// reported with 31.
TEST_F(DriverBinding, EachFailingStepIsLoggedAndLeavesTheDriver) {
  struct Case {
    std::function<void()> arrange;
    std::string path;
    int result;
    std::string text;
  };
  auto& tree = machine().device_tree();
  const Case cases[] = {
      {[&] { tree.faults().fail(DeviceTreeCall::kCreateDeviceInfoList, os::err::kNotEnoughMemory); },
       kPort, -2, "SetupDiCreateDeviceInfoList failed: 8"},
      {[] {}, "\\\\?\\pci#nothing#here", -2, "SetupDiOpenDeviceInterface failed: 3758096933"},
      {[&] { tree.faults().fail(DeviceTreeCall::kGetDeviceInterfaceDetail, os::err::kAccessDenied); },
       kPort, -22, "SetupDiGetDeviceInterfaceDetail failed: 5"},
      {[&] { tree.faults().fail(DeviceTreeCall::kGetDeviceProperty, os::err::kNotFound); }, kPort,
       -22, "SetupDiGetDeviceProperty failed: 1168"},
      {[&] { tree.faults().fail(DeviceTreeCall::kBuildDriverInfoList, os::err::kAccessDenied); },
       kPort, -22, "SetupDiBuildDriverInfoList failed: 5"},
      {[&] { tree.faults().fail(DeviceTreeCall::kGetDriverInfoDetail, os::err::kAccessDenied); },
       kPort, -22, "SetupDiGetDriverInfoDetail failed: 5"},
      {[&] { tree.faults().fail(DeviceTreeCall::kInstallDevice, os::err::kAccessDenied); }, kPort,
       -22, "DiInstallDevice failed: 5"},
      {[&] { install_error = os::err::kGenFailure; }, kPort, -22, "DiInstallDevice failed: 31"},
  };
  // install_error is reset first so the last case's install failure does not carry into another
  // case. After every failure the driver must be unchanged and no device set may be left open.
  for (const auto& c : cases) {
    install_error = 0;
    c.arrange();
    test::LogCapture log;
    EXPECT_EQ(switch_driver(os::to_wide(c.path), true), c.result) << c.text;
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << c.text;
    EXPECT_EQ(driver_of(), kInboxDesc) << c.text;
    EXPECT_EQ(tree.open_set_count(), 0u) << c.text;
  }
  // A driver description that is no text is as unreadable as a missing one.
  tree.set_property(kInstance, os::devpkey::kDriverDesc, PropertyValue::uint32(1));
  test::LogCapture log;
  EXPECT_EQ(switch_driver(os::to_wide(kPort), true), -22);
  EXPECT_TRUE(log.contains(spdlog::level::err, "SetupDiGetDeviceProperty failed: 13"));
}

// Three threads make four switches each, with the direction alternating by (t + i) % 2, so twelve
// switch_driver_with_commands calls run in total.
TEST_F(DriverBinding, TheBindingLockKeepsSwitchesWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 4; ++i) switch_driver_with_commands(kPort, (t + i) % 2 == 0);
    });
  }
  for (auto& thread : threads) thread.join();
  // Twelve whole blocks: three commands, the installation when one was due, the last command.
  const auto all = taken();
  // Walks the sequence block by block; lines from two switches that interleave would break the
  // expected pattern at some position.
  size_t at = 0;
  int blocks = 0;
  while (at < all.size()) {
    // The shortest block has four lines: the three opening commands and the closing one.
    ASSERT_LE(at + 4, all.size());
    EXPECT_EQ(all[at], "diskperf.exe -N >nul 2>&1") << at;
    EXPECT_EQ(all[at + 1], "taskkill /F /IM taskmgr* >nul 2>&1") << at;
    EXPECT_EQ(all[at + 2], "taskkill /F /IM wmiapsrv* >nul 2>&1") << at;
    at += 3;
    // The install line is optional because a switch to the driver already bound installs nothing.
    if (all[at].starts_with("install ")) ++at;
    ASSERT_LT(at, all.size());
    EXPECT_EQ(all[at], "diskperf.exe -Y >nul 2>&1") << at;
    ++at;
    ++blocks;
  }
  // Twelve blocks means each of the twelve calls produced exactly one whole block.
  EXPECT_EQ(blocks, 12);
}

}  // namespace
}  // namespace vorna
