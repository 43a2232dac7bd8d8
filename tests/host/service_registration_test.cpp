/*
 * Checks InstallService and UninstallService against the simulated service manager: the
 * configuration they register, how each failing manager call is reported, and that every manager
 * handle is closed on each path. Install reports through the log; uninstall reports through
 * standard output, which the uninstall helper captures.
 */
#include "vornaserver/host/service_registration.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

class ServiceRegistrationTest : public test::SimMachineTest {
 protected:
  sim::SimServiceManager& scm() { return machine().service_manager(); }
  // What it printed, and whether it said it deleted the service.
  std::string uninstall(bool* deleted = nullptr) {
    // Captures standard output around one UninstallService call; the bool result is handed back
    // only when a pointer is given.
    testing::internal::CaptureStdout();
    const bool result = UninstallService();
    if (deleted != nullptr) *deleted = result;
    return testing::internal::GetCapturedStdout();
  }
  test::LogCapture logs_;
};

TEST_F(ServiceRegistrationTest, InstallRegistersTheRunningExecutableAndSurvivesARestart) {
  EXPECT_TRUE(InstallService());
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Service installed successfully"));
  char16_t image[260];
  const auto length = scm().module_file_name(image, 260);
  ASSERT_GT(length, 0u);
  // The expected image is the module file name the same simulated machine returns, registered as
  // its own process, started on demand, with normal error control.
  const os::ServiceConfig want{u"VornaServer", u"VornaServer",
                               os::service::kWin32OwnProcess, os::service::kDemandStart,
                               os::service::kErrorNormal, os::WString(image, length)};
  // The entry is found under the lower-case name too, so the lookup ignores case here.
  ASSERT_TRUE(scm().installed(u"vornaserver"));
  EXPECT_EQ(scm().installed(u"vornaserver")->config, want);
  EXPECT_EQ(scm().open_handle_count(), 0u);

  use_machine("");  // the same root: the registration is kept
  ASSERT_TRUE(machine().service_manager().installed(u"VornaServer"));
  EXPECT_EQ(machine().service_manager().installed(u"VornaServer")->config, want);

  // A second install under the existing name fails, and the error is logged.
  EXPECT_FALSE(InstallService());
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "CreateService failed: 1073"));
}

TEST_F(ServiceRegistrationTest, InstallFailuresAreLoggedWithTheError) {
  const std::pair<const char*, const char*> cases[] = {
      {"service_manager module_file_name 122", "Cannot install service: 122"},
      {"service_manager open_sc_manager 5", "OpenSCManager failed: 5"},
      {"service_manager create_service 1078", "CreateService failed: 1078"},
  };
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    // Each fault is applied just before its own install, and an empty string means the fault line
    // was accepted.
    ASSERT_EQ(machine().faults().apply(fault), "");
    EXPECT_FALSE(InstallService());
    EXPECT_TRUE(logs_.contains(spdlog::level::err, message));
    EXPECT_FALSE(scm().installed(u"VornaServer"));
    EXPECT_EQ(scm().open_handle_count(), 0u);
  }
}

TEST_F(ServiceRegistrationTest, UninstallSaysOnStandardOutputWhatHappened) {
  bool deleted = true;
  EXPECT_EQ(uninstall(&deleted), "OpenService failed (1060)\n");
  EXPECT_FALSE(deleted);
  InstallService();
  // The failed delete leaves the service installed and prints its error.
  ASSERT_EQ(machine().faults().apply("service_manager delete_service 5"), "");
  EXPECT_EQ(uninstall(&deleted), "DeleteService failed (5)\n");
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(scm().installed(u"VornaServer"));
  ASSERT_EQ(machine().faults().apply("service_manager open_sc_manager 5"), "");
  EXPECT_EQ(uninstall(&deleted), "OpenSCManager failed (5)\n");
  EXPECT_FALSE(deleted);
  // The OpenSCManager fault failed only the call above, so this uninstall succeeds without
  // clearing it.
  EXPECT_EQ(uninstall(&deleted), "Service deleted successfully\n");
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(scm().installed(u"VornaServer"));
  EXPECT_EQ(scm().open_handle_count(), 0u);
  // Only the install's success line reaches the log.
  EXPECT_TRUE(logs_.lines().size() == 1);  // only the install's line: uninstall prints, never logs
}

}  // namespace
}  // namespace vorna
