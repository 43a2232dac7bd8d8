// The subscription switch and the driver's counters and version on the
// simulated machine: what is saved and announced, what survives a restart,
// and what a failing driver request answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/core/service_machine.h"
#include "tests/notify/recording_listener.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"

namespace vorna {
namespace {

// The helpers call the service's handlers directly with a null context, so no gRPC server takes
// part in these cases.
class ServiceSmallRequests : public test::ServiceMachineTest {
 protected:
  // Passes null for both context and request. A failing status is only recorded as a non-fatal
  // failure, and the reply's default of false is then returned.
  static bool subscription_reported(VornaService& s) {
    vornapi::ServiceStatusReply status;
    EXPECT_TRUE(s.ServiceStatus(nullptr, nullptr, &status).ok());
    return status.subscription_enabled();
  }
  // A single Void object serves as both the request and the reply of either call.
  static grpc::Status subscribe(VornaService& s, bool enable) {
    vornapi::Void none;
    return enable ? s.SubscriptionEnable(nullptr, &none, &none)
                  : s.SubscriptionDisable(nullptr, &none, &none);
  }
};

TEST_F(ServiceSmallRequests, EachSubscriptionChangeIsSavedOnceAnnouncedAndKeptOverARestart) {
  // Not activated: no worker saves beside the requests, and the requests
  // need no activation.
  VornaService& s = new_service();
  test::RecordingListener listener;
  s.notifier()->AddListener(&listener);
  EXPECT_FALSE(subscription_reported(s));  // a configuration without the setting

  const std::vector<int> every_kind = {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD,
                                       vornapi::VORNA_CC};
  // The sequence ends on true, so the restart below must find the setting enabled. Each pass flips
  // the previous value, so every request is a real change.
  for (const bool enable : {true, false, true}) {
    SCOPED_TRACE(enable);
    // The epoch is read before each request; exactly one increment afterwards means the change was
    // saved once and only once.
    const auto epoch = config().message().config_epoch();
    log.clear();
    ASSERT_TRUE(subscribe(s, enable).ok());
    EXPECT_EQ(config().message().config_epoch(), epoch + 1);
    EXPECT_EQ(subscription_reported(s), enable);
    EXPECT_TRUE(log.contains(spdlog::level::info,
                             enable ? "Subscription: enabled" : "Subscription: disabled"));
    // Counting from the size before the call isolates this pass's notice: exactly one new notice,
    // naming all four kinds, must come out of it.
    const auto before = listener.notices().size();
    ResourceNotifier(*s.notifier());
    const auto notices = listener.notices();
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back(), every_kind);
  }
  s.notifier()->RemoveListener(&listener);

  // The setting comes back from the file; an active service changes it too.
  restart_process();
  // This service reloads the file saved by the last pass of the loop, which enabled the setting.
  VornaService& active = new_service();
  EXPECT_TRUE(subscription_reported(active));
  // Activate returns 0 on success. The request must still change and save the setting once the
  // service is active, not only before activation.
  ASSERT_EQ(active.Activate(false), 0);
  ASSERT_TRUE(subscribe(active, false).ok());
  EXPECT_FALSE(subscription_reported(active));
  active.Stop();
  restart_process();
  EXPECT_FALSE(subscription_reported(new_service()));
}

TEST_F(ServiceSmallRequests, TheStatusReadsTheSettingWhileRequestsChangeIt) {
  VornaService& s = new_service();
  std::atomic<bool> done{false};
  // The reader only checks that every status call succeeds while the setting flips; the value it
  // sees at any moment is not checked.
  std::thread reader([&] {
    while (!done) {
      vornapi::ServiceStatusReply status;
      EXPECT_TRUE(s.ServiceStatus(nullptr, nullptr, &status).ok());
    }
  });
  // Even i enables and odd i disables. The last pass, i = 19, disables, which is why the final
  // status must report false.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(subscribe(s, i % 2 == 0).ok());
  done = true;
  reader.join();
  EXPECT_FALSE(subscription_reported(s));
}

TEST_F(ServiceSmallRequests, TestCopiesTheDriverCountersAndFailsWithTheDriver) {
  VornaService& s = new_service();  // no activation needed
  // The four counters are given in the order total GPU, in-flight GPU, total CPU, in-flight CPU,
  // as the expectations below read them back.
  driver().with_state([](sim::DriverState& state) { state.counters = {11, 2, 33, 4}; });
  vornapi::TestReply counters;
  ASSERT_TRUE(s.Test(nullptr, nullptr, &counters).ok());
  EXPECT_EQ(counters.total_gpu_request(), 11);
  EXPECT_EQ(counters.inflight_gpu_request(), 2);
  EXPECT_EQ(counters.total_cpu_request(), 33);
  EXPECT_EQ(counters.inflight_cpu_request(), 4);

  driver().faults().fail(driver::IOCTL_GET_TEST_INFO, os::err::kGenFailure);
  vornapi::TestReply failed;
  const grpc::Status status = s.Test(nullptr, nullptr, &failed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to get test info");
  // A zero serialized size means no field of the reply was set: a failed request fills in none of
  // the counters.
  EXPECT_EQ(failed.ByteSizeLong(), 0u) << "every counter absent";
}

TEST_F(ServiceSmallRequests, ExtendedVersionIsTheDriversTextOrEmptyButAlwaysAnswers) {
  VornaService& s = new_service();
  vornapi::ExtendedVersionReply version;
  ASSERT_TRUE(s.ExtendedVersion(nullptr, nullptr, &version).ok());
  EXPECT_EQ(version.kmod_version(), driver().options().version);
  // Checking for non-empty text keeps the equality above from passing when both sides are empty.
  EXPECT_FALSE(version.kmod_version().empty());

  driver().faults().fail(driver::IOCTL_GET_VERSION, os::err::kGenFailure);
  vornapi::ExtendedVersionReply unknown;
  // A failing version request still answers OK; only the version text is left empty, and the
  // failure shows in the log.
  EXPECT_TRUE(s.ExtendedVersion(nullptr, nullptr, &unknown).ok());
  EXPECT_EQ(unknown.kmod_version(), "");
  EXPECT_TRUE(log.mentions("IOCTL_GET_VERSION with error 31"));
}

}  // namespace
}  // namespace vorna
