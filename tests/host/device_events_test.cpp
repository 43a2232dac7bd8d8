/*
 * Tests the device-event handler, which parses host broadcast records and passes what it finds to
 * a sink. Driver custom events carry a code and an NQN; disk interface arrivals and removals carry
 * a UTF-16 path. The handler also registers and unregisters notifications, either for a running
 * service or from a console message-window thread. RecordingSink stands in for the service core
 * and turns every callback into one line of text, so expectations compare plain strings. The
 * fixture's handle() feeds one record and returns only the calls that record caused; cut()
 * shortens records to test how strictly the size field is respected.
 */
#include "vornaserver/host/device_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "tests/host/test_run_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/host/service_lifecycle.h"
#include "vornaserver/platform/device_listing.h"
#include "vornaserver/platform/driver_binding.h"
#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna {
namespace {

namespace bc = os::broadcast;
using Bytes = std::vector<std::uint8_t>;

// Each callback becomes one line of text, so handle_driver_event(3, "nqn.x") records "driver_event
// 3 nqn.x". The mutex is needed because callbacks arrive on the dispatcher or window thread while
// the test thread reads.
class RecordingSink final : public DeviceEventSink {
 public:
  void handle_driver_event(std::int32_t code, const std::string& nqn) override {
    add("driver_event " + std::to_string(code) + " " + nqn);
  }
  void handle_disk_added(const std::string& path) override { add("added " + path); }
  void handle_disk_removed(const std::string& path) override { add("removed " + path); }
  void handle_nvme_subsys_added(const std::string& id) override { add("subsys " + id); }

  // Returns a copy taken under the lock, so a caller can compare it while other threads keep
  // adding.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An arbitrary handle value; the layout test finds it little-endian as 0x21, 0x43 at bytes 16 and
// 17 of the handle filter.
constexpr os::Handle kDriverHandle = 0x4321;
// A GUID other than the driver-event GUID, for a custom record the handler must ignore.
const os::Guid kOtherGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

// Defaults to the driver-event GUID, so only the "another GUID" case has to pass one.
Bytes driver_event(std::int32_t code, std::string_view nqn, const os::Guid& guid = bc::kDriverEventGuid) {
  return bc::driver_event(kDriverHandle, 0x77, guid, code, nqn);
}

// The record with its size field (and its bytes) cut to `size`.
Bytes cut(Bytes record, std::uint32_t size) {
  record.resize(size);
  // The size lives in the first four bytes, written here in host byte order; the layout test reads
  // it there, e.g. byte 0 is 62 for a 62-byte event.
  std::memcpy(record.data(), &size, sizeof size);
  return record;
}

class DeviceEventsTest : public test::SimMachineTest {
 protected:
  void SetUp() override {
    SimMachineTest::SetUp();
    // The sink is set after the simulated machine is up, so every handle() call in a test reaches
    // sink_.
    handler_.set_sink(sink_);
  }
  // Counts the calls present before, then returns only the new ones. Several records can thus be
  // fed in a row and checked one by one, and an empty result means the record was ignored.
  std::vector<std::string> handle(os::DWord type, const Bytes& record) {
    const size_t seen = sink_->calls().size();
    handler_.HandleDeviceEvent(type, record.data());
    const auto all = sink_->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
  }

  // The same shared sink is also handed to lifecycle.device_events() in the service test.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  DeviceEventHandler handler_;
};

TEST_F(DeviceEventsTest, BroadcastRecordsKeepTheHostLayout) {
  const Bytes disk_filter = bc::interface_filter(bc::kDiskInterfaceClass);
  const Bytes want_disk = {32, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                           0x07, 0x63, 0xF5, 0x53, 0xBF, 0xB6, 0xD0, 0x11,
                           0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B,
                           0, 0, 0, 0};
  EXPECT_EQ(disk_filter, want_disk);
  const Bytes handle_filter = bc::handle_filter(kDriverHandle, bc::kDriverEventGuid);
  // The handle filter is 56 bytes: the size at byte 0, the handle little-endian from byte 16, and
  // the event GUID from byte 32 to 47.
  ASSERT_EQ(handle_filter.size(), 56u);
  EXPECT_EQ(handle_filter[0], 56);
  EXPECT_EQ(handle_filter[4], 6);
  EXPECT_EQ(handle_filter[16], 0x21);
  EXPECT_EQ(handle_filter[17], 0x43);
  EXPECT_EQ(handle_filter[32], 0xEF);  // {9D2104EF-...} starts at 32, little-endian
  EXPECT_EQ(handle_filter[47], 0x39);

  // A driver event is the 56-byte handle header plus the NQN with its terminator. The code -3 sits
  // at bytes 52..55 as FD FF FF FF, and "nqn.x" plus NUL adds 6 bytes, 62 in all.
  const Bytes event = driver_event(-3, "nqn.x");
  ASSERT_EQ(event.size(), 56u + 6);
  EXPECT_EQ(event[0], 62);
  EXPECT_EQ((Bytes{event.begin() + 52, event.begin() + 56}), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::string(event.begin() + 56, event.end()), std::string("nqn.x\0", 6));
  // An interface event is a 28-byte header plus the UTF-16 path and its terminator. The
  // 5-character path \\?\d plus NUL is 6 code units, 12 bytes; byte 28 is the low byte of the
  // first backslash and byte 29 its high byte.
  const Bytes arrival = bc::interface_event(bc::kDiskInterfaceClass, u"\\\\?\\d");
  EXPECT_EQ(arrival.size(), 28u + 2 * 6);
  EXPECT_EQ(arrival[28], '\\');
  EXPECT_EQ(arrival[29], 0);
}

TEST_F(DeviceEventsTest, DriverEventsReachTheServiceCoreWithinTheirSize) {
  // The code ends at byte 55, so 56 + 7 keeps "nqn.abc" with no terminator, and the NQN must stop
  // where the size says.
  const Bytes unterminated = cut(driver_event(1, "nqn.abcdef"), 56 + 7);
  struct Case {
    const char* what;
    os::DWord type;
    Bytes record;
    std::vector<std::string> calls;
  };
  // An empty call list means the record is ignored. A 400-character NQN comes back cut to 256; a
  // record cut to 54 ends inside the 4-byte code at 52..55; one cut to 8 is shorter than any
  // header.
  const Case cases[] = {
      {"a reset", bc::kCustomEvent, driver_event(2, "nqn.a"), {"driver_event 2 nqn.a"}},
      {"an empty NQN", bc::kCustomEvent, driver_event(0, ""), {"driver_event 0 "}},
      {"no terminator: the size ends the NQN", bc::kCustomEvent, unterminated, {"driver_event 1 nqn.abc"}},
      {"an NQN longer than any", bc::kCustomEvent, driver_event(3, std::string(400, 'q')),
       {"driver_event 3 " + std::string(256, 'q')}},
      {"another GUID", bc::kCustomEvent, driver_event(2, "nqn.a", kOtherGuid), {}},
      {"not a custom event", bc::kDeviceArrival, driver_event(2, "nqn.a"), {}},
      {"too short for a code", bc::kCustomEvent, cut(driver_event(2, "nqn.a"), 54), {}},
      {"a size below a header", bc::kCustomEvent, cut(driver_event(2, "nqn.a"), 8), {}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the gtest output, since all cases share one EXPECT.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handle(c.type, c.record), c.calls);
  }
}

TEST_F(DeviceEventsTest, DiskArrivalsAndRemovalsPassThePathNarrowed) {
  test::LogCapture logs;
  // The path ends in U+0141; the expected text shows it narrowed to its low byte 0x41, 'A', both
  // in the call and in the debug log.
  const std::u16string wide = u"\\\\?\\scsi#disk&ven_x\u0141#1";
  EXPECT_EQ(handle(bc::kDeviceRemoveComplete, bc::interface_event(bc::kDiskInterfaceClass, wide)),
            std::vector<std::string>{"removed \\\\?\\scsi#disk&ven_xA#1"});
  EXPECT_TRUE(logs.contains(spdlog::level::debug,
                            "HandleDeviceEvent: evType 32772 devpath \\\\?\\scsi#disk&ven_xA#1"));
  // A disk that is no usable NVMe disk still arrives.
  EXPECT_EQ(handle(bc::kDeviceArrival, bc::interface_event(bc::kDiskInterfaceClass, u"\\\\?\\none")),
            std::vector<std::string>{"added \\\\?\\none"});
  // A device-node change is neither arrival nor removal, so even a disk record produces no call.
  EXPECT_TRUE(handle(bc::kDevNodesChanged, bc::interface_event(bc::kDiskInterfaceClass, u"x")).empty());
  // A name the size field cuts ends there.
  EXPECT_EQ(handle(bc::kDeviceRemoveComplete,
                   cut(bc::interface_event(bc::kDiskInterfaceClass, u"abcdef"), 28 + 6)),
            std::vector<std::string>{"removed abc"});

  std::set<std::string> nvme;
  // With these arguments list_disk_paths must succeed and find at least one disk on the simulated
  // machine; its first path is then announced as an arrival.
  ASSERT_EQ(list_disk_paths(nvme, false, true), 0);
  ASSERT_FALSE(nvme.empty());
  const std::string path = *nvme.begin();
  const auto calls = handle(bc::kDeviceArrival, bc::interface_event(bc::kDiskInterfaceClass, os::to_wide(path)));
  // An arrival of that disk gives two calls in this order: the subsystem id, which starts with
  // "nqn.", then the added path.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("subsys nqn.", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1], "added " + path);
}

TEST_F(DeviceEventsTest, PowerEventsAreOnlyLogged) {
  test::LogCapture logs;
  HandlePowerEvent(bc::kApmSuspend);
  HandlePowerEvent(bc::kApmResumeSuspend);
  // Only the two known power events are logged; event 10 logs nothing, so the captured lines are
  // exactly the two names.
  HandlePowerEvent(10);
  const std::vector<std::string> want = {"HandlePowerEvent PBT_APMSUSPEND",
                                         "HandlePowerEvent PBT_APMRESUMESUSPEND"};
  std::vector<std::string> got;
  for (const auto& line : logs.lines()) got.push_back(line.text);
  EXPECT_EQ(got, want);
}

TEST_F(DeviceEventsTest, ARunningServiceGetsItsEventsAndGivesEachRegistrationBackOnce) {
  console_mode = false;
  auto& scm = machine().service_manager();
  auto& notify = machine().device_notify();
  scm.set_started_as_service(true);
  test::TestRunBody body;
  ServiceLifecycle lifecycle(body);
  auto& handler = lifecycle.device_events();
  handler.set_sink(sink_);
  // run_dispatcher blocks until the service stops, so it runs on its own thread and is joined
  // after the stop control.
  std::thread dispatcher([&] { lifecycle.run_dispatcher(); });
  // Waits until the simulated manager sees the service running before its status handle is used
  // for registration.
  ASSERT_TRUE(scm.wait_for_state(os::service::kRunning, std::chrono::seconds(10)));
  ASSERT_TRUE(handler.RegisterDeviceNotifications(kDriverHandle, lifecycle.status().status_handle(),
                                                   bc::kNotifyServiceHandle));
  // One registration for the disk interface and one for the driver handle, as the failure test's
  // two messages show.
  EXPECT_EQ(notify.registration_count(), 2u);

  machine().device_events().post({sim::SimDeviceEvent::Kind::kInterfaceRemoval,
                                  bc::kDiskInterfaceClass, "\\\\?\\gone"});
  // Waiting here delivers the removal before the driver event is raised, which fixes the order the
  // sink must show.
  machine().device_events().wait_idle();
  notify.raise_driver_event(3, "nqn.x");
  // Waits until the manager has passed the driver event on to the service.
  scm.wait_idle();
  EXPECT_EQ(sink_->calls(), (std::vector<std::string>{"removed \\\\?\\gone", "driver_event 3 nqn.x"}));

  // The stop gives them back; the run body's own clean-up after it finds nothing left.
  ASSERT_EQ(scm.send_control(os::service::kControlStop), 0u);
  dispatcher.join();
  EXPECT_EQ(notify.registration_count(), 0u);
  // After the stop gave everything back, two threads unregister at the same time;
  // stray_unregistrations of 0 shows neither gave a registration back twice.
  std::thread a([&] { handler.unregister_notifications(); });
  handler.unregister_notifications();
  a.join();
  EXPECT_EQ(notify.stray_unregistrations(), 0);
}

TEST_F(DeviceEventsTest, RegistrationFailuresAreLogged) {
  test::LogCapture logs;
  // Each case pairs a fault text for the simulated notifier with the error it must log. In the
  // first case the disk registration fails; in the second it succeeds and the next one fails.
  const std::pair<const char*, const char*> cases[] = {
      {"device_notify register 1066", "Failed register disk device interface notify: 1066"},
      {"device_notify register 1066 1 1", "Failed register device interface notify: 1066"},
  };
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    // apply returns an empty string when the fault text is accepted.
    ASSERT_EQ(machine().faults().apply(fault), "");
    EXPECT_FALSE(handler_.RegisterDeviceNotifications(kDriverHandle, 0x99, bc::kNotifyServiceHandle));
    EXPECT_TRUE(logs.contains(spdlog::level::err, message));
  }
  // The disk registration of the second case stays until it is given back.
  EXPECT_EQ(machine().device_notify().registration_count(), 1u);
  // Gives back the disk registration left by the second case.
  handler_.unregister_notifications();
  EXPECT_EQ(machine().device_notify().registration_count(), 0u);
}

TEST_F(DeviceEventsTest, TheConsoleWindowReceivesEventsUntilItIsToldToQuit) {
  test::LogCapture logs;
  auto& notify = machine().device_notify();
  auto& windows = machine().message_windows();
  int result = -1;
  // DeviceEventWindowThread runs the window's message loop and blocks, so it has its own thread;
  // result stays -1 until it returns.
  std::thread window_thread([&] { result = handler_.DeviceEventWindowThread(kDriverHandle); });
  // Polls up to 1000 times 5 ms, about five seconds, for both registrations, which the thread
  // makes once its window exists.
  for (int i = 0; i < 1000 && notify.registration_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(notify.registration_count(), 2u);
  // Exactly one window is created, named ConsoleRegisterDeviceEvents; its handle lets the test
  // post messages straight to it.
  const auto made = windows.windows();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].second, u"ConsoleRegisterDeviceEvents");
  const os::Handle window = made[0].first;

  machine().device_events().post({sim::SimDeviceEvent::Kind::kInterfaceArrival,
                                  bc::kDiskInterfaceClass, "\\\\?\\new"});
  machine().device_events().wait_idle();
  notify.raise_driver_event(2, "nqn.r");
  notify.raise_power_event(bc::kApmSuspend);
  // A device-node change and an unknown message change nothing and log nothing.
  windows.post_message(window, os::window_message::kDeviceChange, bc::kDevNodesChanged, 0);
  windows.post_message(window, 0x0400, 1, 2);
  // The thread returns 0 after this. After the join the registration count is zero and nothing is
  // stray.
  handler_.end_window_thread();
  window_thread.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sink_->calls(), (std::vector<std::string>{"added \\\\?\\new", "driver_event 2 nqn.r"}));
  // Only the disk arrival logs a HandleDeviceEvent line; the driver event, the node change and the
  // unknown message do not.
  int device_lines = 0;
  for (const auto& line : logs.lines()) {
    if (line.text.rfind("HandleDeviceEvent", 0) == 0) ++device_lines;
  }
  EXPECT_EQ(device_lines, 1);
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "HandleDeviceEvent: evType 32768 devpath \\\\?\\new"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "HandlePowerEvent PBT_APMSUSPEND"));
  EXPECT_EQ(notify.registration_count(), 0u);
  EXPECT_EQ(notify.stray_unregistrations(), 0);
}

// The kernel driver says so each time it takes a controller from the inbox
// driver (the server waits for that after its own bind); a bind that finds
// the controller taken already, and a controller given back, raise nothing.
TEST_F(DeviceEventsTest, TheKernelDriverAnnouncesEachControllerItTakes) {
  auto& notify = machine().device_notify();
  std::thread window_thread([&] { handler_.DeviceEventWindowThread(kDriverHandle); });
  for (int i = 0; i < 1000 && notify.registration_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread is stopped and joined before failing, because FAIL returns and destroying a
  // joinable std::thread terminates the process.
  if (notify.registration_count() != 2) {
    handler_.end_window_thread();
    window_thread.join();
    FAIL() << "the window never registered";
  }
  // The NQN the simulated nvme0 reports, by which bind_nvme finds the controller.
  const std::string nqn = sim::reported_nqn(machine().storage().nvme_controller("nvme0")->config());
  // Every event raised so far, once the window has handled them all.
  const auto driver_events = [&] {
    // Delivers pending simulated events, then stops the window, so every driver event has reached
    // the sink before it is read.
    machine().device_events().wait_idle();
    handler_.end_window_thread();
    window_thread.join();
    std::vector<std::string> out;
    for (const auto& call : sink_->calls()) {
      if (call.rfind("driver_event ", 0) == 0) out.push_back(call);
    }
    return out;
  };

  // The first bind takes the controller and raises one event; the second finds it taken and raises
  // none; the unbind raises none; the last bind takes it again. That makes two events, each with
  // code 0.
  EXPECT_EQ(bind_nvme(nqn), 0);
  EXPECT_EQ(bind_nvme(nqn), 0);
  EXPECT_EQ(unbind_nvme_by_nqn(nqn), 0);
  EXPECT_EQ(bind_nvme(nqn), 0);
  EXPECT_EQ(driver_events(), (std::vector<std::string>(2, "driver_event 0 " + nqn)));
}

TEST_F(DeviceEventsTest, AQuitAskedBeforeTheWindowExistsStillEndsTheThread) {
  // A quit requested before the thread runs still makes the later call return 0 without
  // registering anything.
  handler_.end_window_thread();
  EXPECT_EQ(handler_.DeviceEventWindowThread(kDriverHandle), 0);
  EXPECT_EQ(machine().device_notify().registration_count(), 0u);
  // Without a window the thread ends at once and says why.
  test::LogCapture logs;
  // Window creation now fails with error 8, which shows up in the logged message.
  ASSERT_EQ(machine().faults().apply("message_windows create_window 8"), "");
  EXPECT_EQ(handler_.DeviceEventWindowThread(kDriverHandle), 0);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to create the device event window: 8"));
}

}  // namespace
}  // namespace vorna
