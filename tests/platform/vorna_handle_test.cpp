// Finding and opening the kernel driver, and the request envelope as the
// driver receives it, completing at once or pending.
#include "vornaserver/platform/vorna_handle.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/driver_ioctl.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using driver::Byte;
using spdlog::level::debug;
using spdlog::level::err;

// The interface path the simulated driver publishes. Lookups log it after "found path: ".
constexpr const char* kDriverPath =
    "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

class DriverHandle : public test::SimMachineTest {
 protected:
  sim::SimKernelDriver& driver() { return *machine().kernel_driver(); }
  // Captures logs for the whole case. Some cases clear it between steps so each check sees only
  // its own step.
  test::LogCapture log;
};

TEST_F(DriverHandle, OpensTheDriverAndClosesItWithTheLastHolder) {
  // Handles already open are counted first, so the later checks measure only the driver handle.
  const size_t before = machine().handles().open_handle_count();
  VornaHandlePtr h = open_kernel_interface();
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.contains(debug, std::string("found path: ") + kDriverPath));
  // The device-information set used for the search has been released by the time a handle is
  // returned.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
  VornaHandlePtr copy = h;
  h.reset();
  // One copy is still alive, so the driver handle stays open until the last holder drops it.
  EXPECT_EQ(machine().handles().open_handle_count(), before + 1);
  copy.reset();
  EXPECT_EQ(machine().handles().open_handle_count(), before);
}

TEST_F(DriverHandle, EnvelopeReachesTheDriverExactly) {
  VornaHandlePtr h = open_kernel_interface();
  ASSERT_TRUE(h);
  os::DWord error = 99;
  std::array<Byte, 4> count{};
  // No input gives an envelope 16 bytes long. Bytes 0–3 hold the total length (16), bytes 4–7 the
  // request code, bytes 8–11 the payload length (0), and 4 zero bytes end it.
  ASSERT_NE(driver_ioctl(h->handle(), driver::IOCTL_GET_CPU_NR, nullptr, 0, count.data(), 4, &error), 0);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(count[0], 16);
  EXPECT_EQ(driver().received().back(),
            (std::vector<Byte>{16, 0, 0, 0, 0x4C, 0x24, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The allocated id lands in count and is sent back unchanged as FREE_ID's 4-byte payload. That
  // makes the envelope 20 bytes: payload length 4, the id at bytes 12–15, then the zero tail.
  ASSERT_EQ(driver_ioctl(h->handle(), driver::IOCTL_ALLOC_ID, nullptr, 0, count.data(), 4, &error), 1);
  const std::array<Byte, 4> id = count;
  ASSERT_NE(driver_ioctl(h->handle(), driver::IOCTL_FREE_ID, id.data(), 4, nullptr, 0, &error), 0);
  EXPECT_EQ(driver().received().back(),
            (std::vector<Byte>{20, 0, 0, 0, 0x20, 0x24, 0x04, 0, 4, 0, 0, 0, id[0], id[1], id[2],
                               id[3], 0, 0, 0, 0}));
}

TEST_F(DriverHandle, CompletesAtOnceOrPendingAndWaited) {
  VornaHandlePtr h = open_kernel_interface();
  ASSERT_TRUE(h);
  // Runs the same request once completing at once and once pending, so both the direct path and
  // the wait path are checked.
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    driver().set_pending(pending);
    log.clear();
    std::array<Byte, 64> version{};
    os::DWord error = 99;
    os::DWord returned = 0;
    ASSERT_NE(driver_ioctl(h->handle(), driver::IOCTL_GET_VERSION, nullptr, 0, version.data(), 64,
                           &error, &returned),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data())), "1.2.6.164");
    // The driver fills all 64 bytes, so returned equals the output size.
    EXPECT_EQ(returned, 64u);
    // Only a request that completed at once logs its immediate outcome.
    EXPECT_EQ(log.contains(debug, "DeviceIoControl() err=0"), !pending);

    driver().faults().fail(driver::IOCTL_GET_VERSION, os::err::kGenFailure);
    EXPECT_EQ(driver_ioctl(h->handle(), driver::IOCTL_GET_VERSION, nullptr, 0, version.data(), 64,
                           &error, &returned),
              0);
    EXPECT_EQ(error, os::err::kGenFailure);
    EXPECT_EQ(returned, 0u);
  }
  // The driver handle is the only one left open.
  EXPECT_EQ(machine().handles().open_handle_count(), 1u);  // every event was closed
}

TEST_F(DriverHandle, DriverRefusesEveryMalformedEnvelopeWith87) {
  VornaHandlePtr h = open_kernel_interface();
  ASSERT_TRUE(h);
  // A valid FREE_ID envelope with a 4-byte record, 20 bytes in all. Each case below breaks exactly
  // one thing about it.
  auto good = driver::Envelope::build(driver::IOCTL_FREE_ID, driver::U32Record{0}.encode());
  struct Case {
    const char* what;
    std::vector<Byte> in;
    os::DWord out_size;
  };
  // Copies good and changes one byte, so only the field at that index is wrong.
  auto with = [&](size_t index, Byte value) {
    auto bytes = good;
    bytes[index] = value;
    return bytes;
  };
  // Indices refer to the 20-byte layout. Byte 0 is the total length, byte 4 the first byte of the
  // code, byte 8 the payload length, and byte 19 the last tail byte. An 8-byte record instead of 4
  // is the wrong size for FREE_ID.
  std::vector<Case> cases = {
      {"shorter than a header", std::vector<Byte>(good.begin(), good.begin() + 15), 0},
      {"total length off", with(0, 21), 0},
      {"payload length off", with(8, 3), 0},
      {"tail not zero", with(19, 1), 0},
      {"unknown code", with(4, 0x40), 0},
      {"output where none belongs", good, 4},
      {"record of the wrong size",
       driver::Envelope::build(driver::IOCTL_FREE_ID, std::vector<Byte>(8, 0)), 0},
  };
  std::array<Byte, 8> out{};
  for (const auto& c : cases) {
    os::DWord returned = 0;
    // Calls device_io_control directly with the miniport code, bypassing driver_ioctl, so the
    // malformed bytes reach the driver unchanged.
    EXPECT_FALSE(os::io().device_io_control(h->handle(), driver::kMiniportProcessServiceIrp,
                                            c.in.data(), static_cast<os::DWord>(c.in.size()),
                                            out.data(), c.out_size, &returned, nullptr))
        << c.what;
    EXPECT_EQ(os::get_last_error(), os::err::kInvalidParameter) << c.what;
  }
  os::DWord returned = 0;
  // Even the well-formed envelope is refused when it is sent under any other control code, and
  // that refusal gives kInvalidFunction, not kInvalidParameter.
  EXPECT_FALSE(os::io().device_io_control(h->handle(), 0x2D1400, good.data(),
                                          static_cast<os::DWord>(good.size()), nullptr, 0,
                                          &returned, nullptr));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidFunction);
  // None of the refused requests counts as a handled FREE_ID.
  EXPECT_EQ(driver().handled(driver::IOCTL_FREE_ID), 0);
}

TEST_F(DriverHandle, OpenDeviceHandleLogsThePathAndError) {
  // A path with nothing behind it yields an empty handle, and the log line carries the path and
  // the error.
  EXPECT_FALSE(open_device_handle("\\\\?\\nothing#here"));
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile() \\\\?\\nothing#here: 2"));
  EXPECT_TRUE(open_device_handle(kDriverPath));
}

// Look-alike adapters enumerate before the driver's own (the `devices`
// section is read first), so they decide which path wins.
std::string machine_with(const std::string& devices) {
  // Turns the given adapter entries into a whole machine description that also contains the kernel
  // driver.
  return "kernel_driver: {}\ndevices:\n" + devices;
}

std::string adapter(const std::string& name, const std::string& description, bool active = true) {
  return "  - instance_id: 'ROOT\\" + name + "\\0000'\n"
         "    properties: {DeviceDesc: '" + description + "'}\n"
         "    interfaces: [{class: storage_port, path: '\\\\?\\" + name + "', active: " +
         (active ? "true" : "false") + "}]\n";
}

TEST_F(DriverHandle, FirstActiveInterfaceOfAMatchingDescriptionWins) {
  struct Case {
    const char* what;
    std::string devices;
    std::string found;
    bool skipped_inactive;
  };
  // Case 1: "a" matches despite the different case. Case 2: a trailing " 2" or a different text
  // does not match, so the driver's own path wins. Case 3: "a" is skipped as inactive, and "b"
  // matches in upper case.
  const Case cases[] = {
      {"description compared without regard to case",
       adapter("a", "vorna VIRTUAL nvme Controller"), "\\\\?\\a", false},
      {"other descriptions are passed over",
       adapter("a", "Vorna Virtual NVMe Controller 2") + adapter("b", "Other"), kDriverPath, false},
      {"an inactive interface is skipped",
       adapter("a", "Vorna Virtual NVMe Controller", false) + adapter("b", "VORNA VIRTUAL NVME CONTROLLER"),
       "\\\\?\\b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the machine for each case, so earlier adapters do not carry over.
    use_machine(machine_with(c.devices));
    log.clear();
    EXPECT_TRUE(open_kernel_interface());
    EXPECT_TRUE(log.contains(debug, "found path: " + c.found));
    EXPECT_EQ(log.contains(debug, "Skip inactive interface"), c.skipped_inactive);
  }
}

TEST_F(DriverHandle, EachEnumerationFailureIsLoggedAndTheNextDeviceTried) {
  use_machine(machine_with(adapter("a", "Vorna Virtual NVMe Controller")));
  // With interface enumeration failing for the look-alike, the search logs an error, moves on, and
  // still reaches the driver.
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kEnumDeviceInterfaces, os::err::kGenFailure);
  EXPECT_TRUE(open_kernel_interface());
  EXPECT_TRUE(log.contains(err, "SetupDiEnumDeviceInterfaces failed"));
  EXPECT_TRUE(log.contains(debug, std::string("found path: ") + kDriverPath));

  log.clear();
  machine().device_tree().faults().fail(sim::DeviceTreeCall::kGetDeviceInterfaceDetail, os::err::kGenFailure);
  EXPECT_TRUE(open_kernel_interface());
  // A failed detail lookup is logged at debug, not at err, and the search still succeeds.
  EXPECT_TRUE(log.contains(debug, "SetupDiGetDeviceInterfaceDetail failed"));
  EXPECT_TRUE(log.contains(debug, std::string("found path: ") + kDriverPath));
  // Neither failure path leaves a device-information set open.
  EXPECT_EQ(machine().device_tree().open_set_count(), 0u);
}

TEST_F(DriverHandle, NoUsableDriverGivesAnEmptyHandle) {
  // An inactive interface and an absent driver both end with the same "not found" error and an
  // empty handle.
  driver().set_interface_active(false);
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log.contains(err, "No vorna kernel devif found...."));

  driver().set_interface_active(true);
  driver().set_present(false);
  log.clear();
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log.contains(err, "No vorna kernel devif found...."));

  driver().set_present(true);
  log.clear();
  // Claims the driver path and fails its open with kAccessDenied, so the search finds the path but
  // CreateFile fails.
  machine().handles().add_device_namespace([](const sim::OpenRequest& r, os::DWord* error) {
    if (r.path == kDriverPath) *error = os::err::kAccessDenied;
    return std::shared_ptr<sim::SimObject>();
  });
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log.contains(err, "Failed to CreateFile: 5"));
}

TEST_F(DriverHandle, RequestsOnAnOpenHandleFailWhileTheDriverIsAway) {
  VornaHandlePtr h = open_kernel_interface();
  ASSERT_TRUE(h);
  // The handle stays open, but requests made through it fail with kDeviceNotConnected while the
  // driver is absent.
  driver().set_present(false);
  std::array<Byte, 4> out{};
  os::DWord error = 0;
  EXPECT_EQ(driver_ioctl(h->handle(), driver::IOCTL_GET_CPU_NR, nullptr, 0, out.data(), 4, &error), 0);
  EXPECT_EQ(error, os::err::kDeviceNotConnected);
}

}  // namespace
}  // namespace vorna
