/*
 * Drives ServiceLifecycle against a simulated service manager and console, checking the exact
 * status reports, control answers, event-log entries and shutdown calls each path produces. A
 * TestRunBody stands in for the server, so a case can hold start-up in START_PENDING or have
 * prepare_shutdown refuse. The dispatcher runs on a thread of its own. Controls reach it through
 * the simulated manager, or through direct calls to ServiceCtrlHandler when the manager would
 * refuse them. A case that starts the dispatcher ends with finish(), which joins that thread;
 * otherwise TearDown stops and joins it.
 */
#include "vornaserver/host/service_lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/host/test_run_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/host/service_registration.h"

namespace vorna {
namespace {

using os::ServiceStatus;
namespace svc = os::service;
using std::chrono::seconds;

// Every report made while the service is not STOPPED carries these two values; a STOPPED report
// accepts no controls (0).
constexpr os::DWord kOwn = svc::kWin32OwnProcess;
constexpr os::DWord kAll = kAcceptedControls;

class ServiceLifecycleTest : public test::SimMachineTest {
 protected:
  // Resets the state the lifecycle writes, so a case never starts from another's values. It also
  // makes the simulated manager treat the process as service-started; without that, the dispatcher
  // fails as it does in TheDispatcherFailsOutsideAService.
  void SetUp() override {
    SimMachineTest::SetUp();
    console_mode = false;
    service_state = kServiceStopped;
    scm().set_started_as_service(true);
  }
  void TearDown() override {
    if (dispatcher_.joinable()) {  // a case that failed half-way
      // Allows the stop and frees a held start-up, then sends the stop straight to the handler,
      // because the manager refuses controls to a pending service. The join is required:
      // destroying a joinable std::thread ends the process.
      body_.refuse_stop = false;
      body_.release_start();
      lifecycle_.ServiceCtrlHandler(svc::kControlStop, 0, nullptr);
      dispatcher_.join();
    }
    SimMachineTest::TearDown();
  }
  sim::SimServiceManager& scm() { return machine().service_manager(); }
  std::vector<ServiceStatus> preshutdown();

  // run_dispatcher blocks until the service stops, so it gets a thread of its own.
  void start_dispatcher() {
    dispatcher_ = std::thread([this] { lifecycle_.run_dispatcher(); });
  }
  // An ASSERT inside this void helper returns only from the helper, so the calling case goes on
  // after a failed wait; TearDown still stops the thread.
  void start_running() {
    start_dispatcher();
    ASSERT_TRUE(scm().wait_for_state(svc::kRunning, seconds(10)));
  }
  // The join blocks until the run ends on its own after a stop; the manager must then show no
  // dispatcher left.
  void finish() {
    dispatcher_.join();
    EXPECT_FALSE(scm().dispatcher_running());
  }
  // The reports from the `from`th on.
  std::vector<ServiceStatus> reports(size_t from = 0) {
    auto all = scm().status_log();
    // Clamps `from` to the log's size, so reports(5) on a three-entry log yields an empty vector
    // instead of an iterator past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  test::LogCapture logs_;
  test::TestRunBody body_;
  ServiceLifecycle lifecycle_{body_};
  std::thread dispatcher_;
};

TEST_F(ServiceLifecycleTest, RunsFromStartPendingToStoppedOnAStop) {
  InstallService();
  start_running();
  // Running the installed service stored a 120000 ms pre-shutdown timeout; the START_PENDING and
  // STOP_PENDING reports below use the same figure as their wait hint.
  EXPECT_EQ(scm().installed(kServiceName)->preshutdown_timeout_ms, 120000u);
  EXPECT_EQ(scm().send_control(svc::kControlStop), 0u);
  finish();
  // The checkpoint is 1 at START_PENDING, 0 at RUNNING, 2 at STOP_PENDING and 0 again at STOPPED.
  const std::vector<ServiceStatus> want = {
      {kOwn, svc::kStartPending, kAll, 0, 0, 1, 120000},
      {kOwn, svc::kRunning, kAll, 0, 0, 0, 0},
      {kOwn, svc::kStopPending, kAll, 0, 0, 2, 120000},
      {kOwn, svc::kStopped, 0, 0, 0, 0, 0},
  };
  EXPECT_EQ(reports(), want);
  EXPECT_EQ(body_.shutdowns, 1);
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Service control: 1"));
  // Every manager handle the run opened has been closed again.
  EXPECT_EQ(scm().open_handle_count(), 0u);
}

TEST_F(ServiceLifecycleTest, ARefusedStopLeavesTheServiceRunning) {
  start_running();
  // prepare_shutdown now returns false, so the handler makes no report and the service keeps
  // running.
  body_.refuse_stop = true;
  EXPECT_EQ(scm().send_control(svc::kControlStop), 0u);
  // Lets the manager finish delivering the control before the reports are counted.
  scm().wait_idle();
  EXPECT_EQ(reports().size(), 2u);  // START_PENDING, RUNNING: nothing after the refusal
  EXPECT_EQ(service_state, kServiceRunning);
  EXPECT_EQ(body_.shutdowns, 0);
  EXPECT_TRUE(scm().dispatcher_running());

  // Once the stop is allowed, a second stop takes the normal path; reports(2) skips the two
  // start-up reports.
  body_.refuse_stop = false;
  EXPECT_EQ(scm().send_control(svc::kControlStop), 0u);
  finish();
  EXPECT_EQ(reports(2).size(), 2u);  // STOP_PENDING, STOPPED
}

// Sends PRESHUTDOWN to a running service; the reports it caused.
std::vector<ServiceStatus> ServiceLifecycleTest::preshutdown() {
  start_running();
  // The simulated clock shows how long the handler spent reporting.
  const auto before = machine().clock().steady_now();
  const size_t seen = reports().size();
  EXPECT_EQ(scm().send_control(svc::kControlPreshutdown), 0u);
  scm().wait_idle();
  const auto sent = reports(seen);
  // A refused stop leaves exactly these 21 reports and an accepted one adds more after them, so
  // only the first 21 are checked: each is STOP_PENDING with a 60000 ms hint and a checkpoint one
  // above the report before it.
  EXPECT_GE(sent.size(), 21u);
  for (size_t i = 0; i < std::min<size_t>(21, sent.size()); ++i) {
    EXPECT_EQ(sent[i].current_state, svc::kStopPending);
    EXPECT_EQ(sent[i].wait_hint, 60000u);
    EXPECT_EQ(sent[i].controls_accepted, kAll);
    if (i > 0) {
      EXPECT_EQ(sent[i].check_point, sent[i - 1].check_point + 1);
    }
  }
  // Twenty-one reports a second apart span at least 20 s: the first at 0 s, the 21st at 20 s.
  EXPECT_GE(machine().clock().steady_now() - before, seconds(20));
  return sent;
}

TEST_F(ServiceLifecycleTest, PreshutdownReportsTwentyOneTimesASecondApartThenStops) {
  preshutdown();
  finish();
  const auto sent = reports(2);  // after START_PENDING and RUNNING
  // 23 = the 21 pre-shutdown reports, then the stop path's STOP_PENDING with its 120000 ms hint,
  // then STOPPED.
  ASSERT_EQ(sent.size(), 23u);
  EXPECT_EQ(sent[21].current_state, svc::kStopPending);
  EXPECT_EQ(sent[21].wait_hint, 120000u);
  EXPECT_EQ(sent[22].current_state, svc::kStopped);
  EXPECT_EQ(body_.shutdowns, 1);
}

TEST_F(ServiceLifecycleTest, PreshutdownWithARefusedStopOnlyReports) {
  body_.refuse_stop = true;
  const auto sent = preshutdown();
  // prepare_shutdown ran once and refused, so only the 21 reports were made: the state stays
  // STOP_PENDING and no shutdown runs.
  EXPECT_EQ(sent.size(), 21u);
  EXPECT_EQ(body_.prepares, 1);
  EXPECT_EQ(body_.shutdowns, 0);
  EXPECT_EQ(service_state, kServiceStopPending);
  // The manager takes no further control from a service pending a stop.
  EXPECT_EQ(scm().send_control(svc::kControlStop), sim::kErrorServiceCannotAcceptControl);
  body_.refuse_stop = false;
  // The manager refuses the stop, so the case allows it and calls the handler directly to end the
  // run.
  lifecycle_.ServiceCtrlHandler(svc::kControlStop, 0, nullptr);
  finish();
}

TEST_F(ServiceLifecycleTest, InterrogateRepeatsTheStateWithItsHint) {
  // A held start keeps RunServer waiting before the inner body runs, so the service stays
  // START_PENDING.
  body_.hold_start();
  start_dispatcher();
  ASSERT_TRUE(body_.wait_started());
  // The manager takes no control from a pending service; the handler
  // still answers one with the next checkpoint.
  EXPECT_EQ(scm().send_control(svc::kControlInterrogate), sim::kErrorServiceCannotAcceptControl);
  lifecycle_.ServiceCtrlHandler(svc::kControlInterrogate, 0, nullptr);
  // reports(1) skips the first START_PENDING. The direct interrogate repeats START_PENDING with
  // the next checkpoint, 2, and a 60000 ms hint.
  EXPECT_EQ(reports(1), (std::vector<ServiceStatus>{{kOwn, svc::kStartPending, kAll, 0, 0, 2, 60000}}));

  body_.release_start();
  ASSERT_TRUE(scm().wait_for_state(svc::kRunning, seconds(10)));
  EXPECT_EQ(scm().send_control(svc::kControlInterrogate), 0u);
  scm().wait_idle();
  // reports(3) skips START_PENDING, the first answer and RUNNING. The manager's interrogate
  // repeats RUNNING, with checkpoint and hint 0.
  EXPECT_EQ(reports(3), (std::vector<ServiceStatus>{{kOwn, svc::kRunning, kAll, 0, 0, 0, 0}}));
}

TEST_F(ServiceLifecycleTest, AStopDuringStartUpEndsTheRunWithoutWaiting) {
  body_.hold_start();
  start_dispatcher();
  ASSERT_TRUE(body_.wait_started());
  // The stop arrives while RunServer is still held, and the state is STOP_PENDING at once.
  lifecycle_.ServiceCtrlHandler(svc::kControlStop, 0, nullptr);
  EXPECT_EQ(service_state, kServiceStopPending);
  body_.release_start();
  finish();
  const auto states = reports();
  // Three reports: START_PENDING, STOP_PENDING and STOPPED.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].current_state, svc::kStopPending);
  EXPECT_EQ(states[2].current_state, svc::kStopped);  // RUNNING never reported
}

TEST_F(ServiceLifecycleTest, AFailedHandlerRegistrationEndsTheServiceMainWithoutReports) {
  // A fault line names the simulated component, the call to fail and the error it fails with, here
  // 5.
  machine().faults().apply("service_manager register_handler 5");
  start_dispatcher();
  finish();
  // The service main returns before any status report; the failure goes to both the log and the
  // event log.
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "RegisterServiceCtrlHandlerEx failed: 5"));
  const auto events = scm().event_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(1), u"RegisterServiceCtrlHandlerEx failed with 5");
  // Not installed: the pre-shutdown timeout cannot be set, which is logged and passed over.
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "ChangeServiceConfig2 failed, LastError=1060"));
}

TEST_F(ServiceLifecycleTest, TheDispatcherFailsOutsideAServiceAndSaysSoInTheEventLog) {
  scm().set_started_as_service(false);
  // When the process is not service-started, run_dispatcher returns on the calling thread, so no
  // thread is needed.
  lifecycle_.run_dispatcher();
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "StartServiceCtrlDispatcher failed: 1063"));
  const auto events = scm().event_log();
  ASSERT_EQ(events.size(), 1u);
  // The single entry has the service name as its source and first string, and the failing call
  // with its error as the second.
  EXPECT_EQ(events[0].source, u"VornaServer");
  EXPECT_EQ(events[0].type, os::event_log::kErrorType);
  EXPECT_EQ(events[0].category, 0);
  EXPECT_EQ(events[0].event_id, 0xC0020001u);
  EXPECT_EQ(events[0].strings,
            (std::vector<os::WString>{u"VornaServer", u"StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_EQ(scm().open_handle_count(), 0u);
  EXPECT_EQ(body_.shutdowns, 0);
}

TEST_F(ServiceLifecycleTest, TheEventLogTextIsCutToItsBuffer) {
  os::set_last_error(0xC0000005);
  // A 100-character text comes back as its first 79 characters.
  ReportEventLogError(std::u16string(100, u'F'));
  const auto events = scm().event_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(1), std::u16string(79, u'F'));
  // No source, no entry (and nothing else goes wrong).
  machine().faults().apply("service_manager register_event_source 5");
  ReportEventLogError(u"X");
  // The failed source registration adds no entry; the count stays at the one above.
  EXPECT_EQ(scm().event_log().size(), 1u);
}

// Console cases reuse the fixture; they never start the dispatcher thread, so TearDown does
// nothing extra.
class ConsoleLifecycleTest : public ServiceLifecycleTest {};

TEST_F(ConsoleLifecycleTest, CtrlCStopsTheConsoleRunOtherEventsAreSwallowed) {
  int result = -1;
  // run_console blocks until an accepted Ctrl-C ends it, so it runs on its own thread.
  std::thread run([&] { result = lifecycle_.run_console(); });
  ASSERT_TRUE(body_.wait_started());
  EXPECT_TRUE(console_mode);
  // Ctrl-Break and Close are taken (raise returns true), but neither asks the body to prepare a
  // shutdown.
  for (os::DWord swallowed : {os::console_event::kCtrlBreak, os::console_event::kClose}) {
    EXPECT_TRUE(machine().console().raise(swallowed));
  }
  EXPECT_EQ(body_.prepares, 0);
  body_.refuse_stop = true;
  // A refused Ctrl-C only logs a warning and the run goes on; the next, allowed Ctrl-C ends it
  // with 0 and state STOPPED.
  EXPECT_TRUE(machine().console().raise(os::console_event::kCtrlC));
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "prepare shutdown failed"));
  body_.refuse_stop = false;
  EXPECT_TRUE(machine().console().raise(os::console_event::kCtrlC));
  run.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(service_state, kServiceStopped);
  EXPECT_TRUE(scm().status_log().empty());  // the console has no manager to report to
}

TEST_F(ConsoleLifecycleTest, ARefusedConsoleHandlerEndsWithOne) {
  machine().faults().apply("console set_ctrl_handler 8");
  // The console handler cannot be set, so run_console returns 1 before the body is asked to
  // prepare or shut down.
  EXPECT_EQ(lifecycle_.run_console(), 1);
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to set control handler"));
  EXPECT_EQ(body_.prepares + body_.shutdowns, 0);
}

}  // namespace
}  // namespace vorna
