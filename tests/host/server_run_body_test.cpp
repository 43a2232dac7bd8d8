// The run body in this process on the simulated machine: what the service
// manager hears of a start that fails at each step, and of a stop that
// arrives before the server waits.
#include "vornaserver/host/server_run_body.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <thread>

#include "tests/host/server_process.h"
#include "tests/support/config_fixture.h"
#include "tests/support/log_capture.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/host/service_lifecycle.h"
#include "vornaserver/host/service_registration.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

namespace svc = os::service;
using std::chrono::seconds;

class ServerRunBodyTest : public test::ConfigTest {
 protected:
  // Resets the globals a previous test may have left behind (console mode, service state, API
  // port), gives the API server a port that is free right now, and installs the service as started
  // by the manager so run_service can dispatch it.
  void SetUp() override {
    ConfigTest::SetUp();
    console_mode = false;
    service_state = kServiceStopped;
    api_port = test::free_port();
    scm().set_started_as_service(true);
    InstallService();
  }
  // Puts the global port and console mode back to their defaults so later tests in the same
  // process don't inherit this fixture's values.
  void TearDown() override {
    api_port = kDefaultApiPort;
    console_mode = false;
    ConfigTest::TearDown();
  }
  sim::SimServiceManager& scm() { return machine().service_manager(); }

  // Runs the service the manager starts; `while_running` (if any) acts once
  // it reports RUNNING. Returns once the service has stopped.
  void run_service(const std::function<void()>& while_running = nullptr) {
    // run_dispatcher returns only once the service has stopped, so it runs on its own thread while
    // this one watches the states the manager records.
    std::thread dispatcher([this] { lifecycle_.run_dispatcher(); });
    if (while_running) {
      // A start that never reports RUNNING within 10 s skips `while_running`, which is how the
      // failed-start tests pass through here.
      if (scm().wait_for_state(svc::kRunning, seconds(10))) while_running();
    }
    const bool stopped = scm().wait_for_state(svc::kStopped, seconds(10));
    // If the service has not stopped within 10 s, a stop control is sent so the dispatcher thread
    // can finish; the assertion comes after join because an ASSERT returning early would destroy a
    // joinable thread and terminate the process.
    if (!stopped) scm().send_control(svc::kControlStop);
    dispatcher.join();
    ASSERT_TRUE(stopped);
  }
  // Searches the whole log rather than the last report, so a run that reached RUNNING and then
  // stopped still counts.
  bool reported_running() const {
    for (const auto& report : machine_status_log()) {
      if (report.current_state == svc::kRunning) return true;
    }
    return false;
  }
  std::vector<os::ServiceStatus> machine_status_log() const {
    // scm() is non-const; the status log is only read here, so the cast does not change the
    // fixture.
    return const_cast<ServerRunBodyTest*>(this)->scm().status_log();
  }

  test::LogCapture logs_;
  ServerRunBody body_;
  // Declared after body_ so that body_ is already constructed when the lifecycle takes its
  // reference, since members are initialized in declaration order.
  ServiceLifecycle lifecycle_{body_};
};

TEST_F(ServerRunBodyTest, AFailedStartReportsStoppedWithItsExitCodeAndUndoesItself) {
  // The default machine without its kernel_driver entry, so opening the kernel interface is the
  // step that fails.
  YAML::Node without_driver = YAML::Load(sim::kDefaultMachineYaml);
  without_driver.remove("kernel_driver");
  const std::string no_driver_yaml = YAML::Dump(without_driver);

  struct Row {
    const char* name;
    std::function<void()> arrange;
    os::DWord exit_code;
    const char* log;
  };
  const Row rows[] = {
      {"no kernel driver",
       [&] { use_machine(no_driver_yaml); }, 55,
       "Failed to open vorna kernel interface"},
      {"configuration of a newer format",
       [&] {
         use_machine(sim::kDefaultMachineYaml);
         vornapi::VornaConfig newer;
         newer.set_config_ver(kConfigFormat + 1);
         put_message(newer);
       },
       6, "Failed to initialize vorna config"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Each row marks the start as a service start and installs again, as SetUp does, before its
    // own run.
    scm().set_started_as_service(true);
    InstallService();
    run_service();
    const auto reports = machine_status_log();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().current_state, svc::kStopped);
    EXPECT_EQ(reports.back().win32_exit_code, row.exit_code);
    EXPECT_FALSE(reported_running());
    EXPECT_TRUE(logs_.contains(spdlog::level::err, row.log));
    EXPECT_FALSE(logs_.mentions("Server listening on"));
  }
}

TEST_F(ServerRunBodyTest, ATakenPortStopsTheServiceInsteadOfWaitingOnNoServer) {
  // Binding the fixture's port first lets the earlier start steps succeed and makes only the API
  // server's bind fail.
  test::PortHolder holder(api_port);
  ASSERT_TRUE(holder.held());
  run_service();
  const auto reports = machine_status_log();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().current_state, svc::kStopped);
  EXPECT_EQ(reports.back().win32_exit_code, 6u);
  EXPECT_FALSE(reported_running());
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to start the API server on 127.0.0.1:" +
                                                     std::to_string(api_port.load())));
  // Everything built before the failure was undone, most recent first.
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Device notifications unregistered"));
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Service object released"));
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Kernel driver handle released"));
}

TEST_F(ServerRunBodyTest, AServiceStopEndsTheRunWithStoppedAndExitCodeZero) {
  run_service([&] { EXPECT_EQ(scm().send_control(svc::kControlStop), 0u); });
  const auto reports = machine_status_log();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reported_running());
  EXPECT_EQ(reports.back().current_state, svc::kStopped);
  EXPECT_EQ(reports.back().win32_exit_code, 0u);
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Server listening on 127.0.0.1:" + std::to_string(api_port.load())));
}

TEST_F(ServerRunBodyTest, DeviceEventsReachTheRunningService) {
  // An arrival reported for a controller no drive owns: only an activated
  // service that received the event answers with the unknown-controller line.
  const std::string answer = "Got PD added event of unknown NVMe: nqn.nobody";
  bool answered = false;
  run_service([&] {
    // Polls for up to 200 × 25 ms = 5 s for the answer to appear in the captured debug log.
    machine().device_notify().raise_driver_event(0, "nqn.nobody ");
    for (int tries = 0; tries < 200 && !answered; ++tries) {
      answered = logs_.contains(spdlog::level::debug, answer);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The stop is sent whether or not the answer came, so run_service returns and the expectations
    // below report the outcome.
    EXPECT_EQ(scm().send_control(svc::kControlStop), 0u);
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "vorna event 0 nqn nqn.nobody"));
}

TEST_F(ServerRunBodyTest, AConsoleStopThatArrivesBeforeTheServerSkipsTheWait) {
  // The body is driven directly, without the lifecycle or service manager, in console mode with a
  // start still pending.
  console_mode = true;
  service_state = kServiceStartPending;
  ServiceStatusReporter status;
  DeviceEventHandler events;
  ServerRunBody body;
  // The shutdown is requested before RunServer runs; the server still starts listening, then
  // returns 0 without waiting and leaves the state stopped.
  ASSERT_TRUE(body.prepare_shutdown());  // nothing can refuse yet
  body.ShutdownServer();
  EXPECT_EQ(body.RunServer(status, events), 0);
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Server listening on 127.0.0.1:" +
                                                      std::to_string(api_port.load())));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Shutting down..."));
  EXPECT_EQ(service_state.load(), kServiceStopped);
}

// A console start that fails after the device-event window started (here
// the API port is taken): the window ends before the service is stopped.
TEST_F(ServerRunBodyTest, AFailedConsoleStartEndsTheEventWindowBeforeTheStop) {
  console_mode = true;
  service_state = kServiceStartPending;
  test::PortHolder holder(api_port);
  ASSERT_TRUE(holder.held());
  ServiceStatusReporter status;
  DeviceEventHandler events;
  ServerRunBody body;
  EXPECT_NE(body.RunServer(status, events), 0);
  // Positions count from 1, so 0 means the line never appeared; the ASSERTs below rely on that
  // before the order is compared.
  std::size_t window_ended = 0, stopped = 0, at = 0;
  for (const auto& line : logs_.lines()) {
    ++at;
    if (line.text == "Device event window ended") window_ended = at;
    if (line.text == "Service object stopped") stopped = at;
  }
  ASSERT_NE(window_ended, 0u);
  ASSERT_NE(stopped, 0u);
  EXPECT_LT(window_ended, stopped);
}

}  // namespace
}  // namespace vorna
