/*
 * Tests VornaService without its worker: the defaults and CPU cap set at construction, the order
 * in which the readiness gate names its reasons, and that a save writes the configuration file and
 * pushes one notice of all four kinds together. Each case builds its service over the fixture's
 * configuration singleton.
 */
#include "vornaserver/core/vorna_service.h"

#include <gtest/gtest.h>

#include "tests/core/service_test_access.h"
#include "tests/notify/recording_listener.h"
#include "tests/support/config_fixture.h"
#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {

namespace {

class VornaServiceTest : public test::ConfigTest {
 protected:
  // Builds a service with no first dependency and its own notifier, asking for eight CPUs unless a
  // case says otherwise.
  std::unique_ptr<VornaService> make_service(int cpus = 8) {
    return std::make_unique<VornaService>(nullptr, VornaConfig::GetInstance(),
                                          std::make_shared<ResourceUpdateNotifier>(), cpus);
  }
};

TEST_F(VornaServiceTest, StartsInactiveWithItsDefaultsAndCapsTheCpuCount) {
  const auto service = make_service(200);
  EXPECT_FALSE(service->activated());
  EXPECT_FALSE(service->reboot_for_hags());
  EXPECT_FALSE(service->reboot_for_mcdm());
  EXPECT_TRUE(service->adaptive_gpu_kernel());
  EXPECT_EQ(service->kernel_queue_limit(), 65);
  // Asking for 200 CPUs is capped to 128, while 12 is kept as given.
  EXPECT_EQ(service->cpu_count(), 128);
  EXPECT_EQ(make_service(12)->cpu_count(), 12);
  EXPECT_NE(service->led_manager(), nullptr);
}

TEST_F(VornaServiceTest, TheReadinessGateNamesTheFirstReasonInItsOrder) {
  struct Row {
    bool mcdm, hags, activated;
    grpc::StatusCode code;
    const char* message;
  };
  // MCDM is named before HAGS and HAGS before activation; the HAGS message wins even when the
  // service is not activated. Only the last row passes.
  const Row rows[] = {
      {true, true, true, grpc::StatusCode::UNAVAILABLE, kNotActivatedMcdm},
      {false, true, true, grpc::StatusCode::UNAVAILABLE, kNotActivatedHags},
      {false, true, false, grpc::StatusCode::UNAVAILABLE, kNotActivatedHags},
      {false, false, false, grpc::StatusCode::UNAVAILABLE, kNotActivated},
      {false, false, true, grpc::StatusCode::OK, ""},
  };
  const auto service = make_service();
  for (const Row& row : rows) {
    VornaServiceTestAccess::set_flags(*service, row.mcdm, row.hags, row.activated);
    const grpc::Status status = service->ReadinessGate();
    EXPECT_EQ(status.error_code(), row.code) << row.message;
    EXPECT_EQ(status.error_message(), row.message);
    EXPECT_EQ(status.error_details(), "");
  }
  // Pins the exact HAGS text, line break included.
  EXPECT_EQ(std::string(kNotActivatedHags),
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please "
            "reboot system to active service.");
}

TEST_F(VornaServiceTest, SaveWritesTheFileAndAnnouncesEveryKindTogether) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  test::RecordingListener listener;
  notifier->AddListener(&listener);
  VornaService service(nullptr, VornaConfig::GetInstance(), notifier, 4);
  // The file is removed first, so its existence afterwards proves the save wrote it.
  std::filesystem::remove(conf_file());

  service.SaveConfigAndNotify();
  // Runs the notifier by hand to deliver the queued notice to the listener.
  ResourceNotifier(*notifier);

  EXPECT_TRUE(std::filesystem::exists(conf_file()));
  const std::vector<std::vector<int>> expected = {
      {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD, vornapi::VORNA_CC}};
  EXPECT_EQ(listener.notices(), expected);
  notifier->RemoveListener(&listener);
}

}  // namespace
}  // namespace vorna
