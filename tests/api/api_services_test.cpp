// The request/reply services in process: the handler frame in front of the
// service object, and the status requests that read its flags.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/core/service_test_access.h"
#include "tests/support/config_fixture.h"
#include "vornaserver/api/vorna_private_api_service.h"
#include "vornaserver/api/vorna_public_service.h"
#include "vornaserver/core/service_constants.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {
namespace {

// Each test gets a fresh VornaService built on the fixture's configuration, with the public and
// the private request frames both in front of it; service_ is the fixture's owning reference,
// which the closing test drops to end the service.
class ApiServicesTest : public test::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    service_ = std::make_shared<VornaService>(nullptr, VornaConfig::GetInstance(),
                                              std::make_shared<ResourceUpdateNotifier>(), 4);
    public_ = std::make_unique<VornaPublicService>(service_);
    private_ = std::make_unique<VornaPrivateAPIService>(service_);
  }

  std::shared_ptr<VornaService> service_;
  std::unique_ptr<VornaPublicService> public_;
  std::unique_ptr<VornaPrivateAPIService> private_;
};

// Each row sets the three flags directly, switches the subscription through the public requests,
// then reads ServiceStatus; in these rows ready is true only for activated with mcdm and hags both
// false, and reboot is true whenever mcdm or hags is set.
TEST_F(ApiServicesTest, StatusReportsTheFlagsAndTheStoredSubscriptionSetting) {
  struct Row {
    bool mcdm, hags, activated, subscription;
    bool ready, reboot;
  };
  const Row rows[] = {
      {false, false, false, false, false, false},
      {false, false, true, true, true, false},
      {false, true, false, false, false, true},
      {true, false, false, true, false, true},
  };
  for (const Row& row : rows) {
    // The four inputs are printed together, so a failure names its row, for example "0010" for the
    // activated one.
    SCOPED_TRACE(testing::Message() << row.mcdm << row.hags << row.activated << row.subscription);
    VornaServiceTestAccess::set_flags(*service_, row.mcdm, row.hags, row.activated);
    // Through the requests: the status answers from the service's copy of
    // the setting, which only they change.
    vornapi::Void none;
    // Both handlers are called with a null context and the same empty message as request and
    // reply.
    const grpc::Status switched = row.subscription
                                      ? public_->SubscriptionEnable(nullptr, &none, &none)
                                      : public_->SubscriptionDisable(nullptr, &none, &none);
    ASSERT_TRUE(switched.ok());
    // The stored configuration is checked as well as the reply, so a status that echoed the
    // request without saving it would fail here.
    EXPECT_EQ(service_->config()->message().subscription_conf().enabled(), row.subscription);
    vornapi::ServiceStatusReply reply;
    ASSERT_TRUE(public_->ServiceStatus(nullptr, nullptr, &reply).ok());
    EXPECT_EQ(reply.service_ready(), row.ready);
    EXPECT_EQ(reply.need_reboot(), row.reboot);
    // controller_available is expected true in every row, whatever the flags.
    EXPECT_TRUE(reply.controller_available());
    EXPECT_EQ(reply.subscription_enabled(), row.subscription);
  }
  // The answer does not depend on the gate: a not-activated service answers.
  vornapi::PingRequest ping;
  vornapi::PingReply pong;
  // The last row leaves the service not activated, so this shows Ping is not behind the readiness
  // gate.
  EXPECT_TRUE(public_->Ping(nullptr, &ping, &pong).ok());
  EXPECT_EQ(pong.seed(), kPingConstant);
}

// Three kinds of answer: a gated request while the service lives, "server is closing" once it is
// gone, and the fixed UNIMPLEMENTED answers both before and after.
TEST_F(ApiServicesTest, OnceTheServiceObjectIsGoneForwardingRpcsSayTheServerIsClosing) {
  // While it lives, a forwarded request reaches the service and meets its
  // readiness gate; the fixed rpcs answer without looking at it.
  vornapi::ConfigEditReply edited;
  const grpc::Status gated = public_->ConfigEdit(nullptr, nullptr, &edited);
  EXPECT_EQ(gated.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(gated.error_message(), "Service not activated");

  // The weak reference lets the test confirm that reset really destroyed the service; if either
  // frame kept a shared owner, expired would be false and the closing path below would never run.
  std::weak_ptr<VornaService> watch = service_;
  service_.reset();
  ASSERT_TRUE(watch.expired());  // the services held no owning reference

  vornapi::PingRequest ping;
  ping.set_seed(5);
  vornapi::PingReply pong;
  // The reply's seed is preset to 77, unlike the request's 5 and the ping constant, so any write
  // into the reply would show.
  pong.set_seed(77);
  const grpc::Status closing = public_->Ping(nullptr, &ping, &pong);
  EXPECT_EQ(closing.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(closing.error_message(), "server is closing");
  EXPECT_EQ(closing.error_details(), "");
  EXPECT_EQ(pong.seed(), 77u);  // the reply stays untouched

  vornapi::TestReply counters;
  // The private frame forwards the same way and gets the same closing answer.
  EXPECT_EQ(private_->Test(nullptr, nullptr, &counters).error_message(), "server is closing");
  vornapi::VersionReply version;
  EXPECT_EQ(public_->Version(nullptr, nullptr, &version).error_message(), "server is closing");
  // The version reply is left empty instead of being filled without the service.
  EXPECT_EQ(version.server_version(), "");

  vornapi::DGCopybackReply copyback;
  // These two answers need no service, so they stay the same after it is gone.
  const grpc::Status fixed = public_->DGStopCopyback(nullptr, nullptr, &copyback);
  EXPECT_EQ(fixed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(fixed.error_message(), "This method is not implemented yet");
  vornapi::MDDriveImportReply imported;
  EXPECT_EQ(public_->MDDriveImport(nullptr, nullptr, &imported).error_message(),
            "This method is not implemented yet");
}

// Six NVMeoF target requests succeed on a service that was never activated, while the three remote
// target requests refuse with UNIMPLEMENTED and a fixed message.
TEST_F(ApiServicesTest, TheTargetRpcsAnswerFromTheirTwoSharedBodies) {
  // Not activated on purpose: neither body passes the readiness gate.
  vornapi::NVMeoFTargetListReply targets;
  // The two list replies live outside the rows so that, after the loop, the test can check that
  // nothing was written into them.
  vornapi::RemoteTargetListReply remotes;
  struct Row {
    const char* rpc;
    // Wrapping each call in a std::function lets requests with different reply types share one
    // table; each lambda makes its own reply.
    std::function<grpc::Status()> call;
    bool supported;
  };
  const Row rows[] = {
      {"NVMeoFTargetCreate", [&] {
         vornapi::NVMeoFTargetCreateReply r;
         return public_->NVMeoFTargetCreate(nullptr, nullptr, &r);
       }, true},
      {"NVMeoFTargetDelete", [&] {
         vornapi::NVMeoFTargetDeleteReply r;
         return public_->NVMeoFTargetDelete(nullptr, nullptr, &r);
       }, true},
      {"NVMeoFTargetExport", [&] {
         vornapi::NVMeoFTargetExportReply r;
         return public_->NVMeoFTargetExport(nullptr, nullptr, &r);
       }, true},
      {"NVMeoFTargetUnexport", [&] {
         vornapi::NVMeoFTargetUnexportReply r;
         return public_->NVMeoFTargetUnexport(nullptr, nullptr, &r);
       }, true},
      {"NVMeoFTargetList", [&] { return public_->NVMeoFTargetList(nullptr, nullptr, &targets); },
       true},
      {"NVMeoFTargetDescribe", [&] {
         vornapi::NVMeoFTargetDescribeReply r;
         return public_->NVMeoFTargetDescribe(nullptr, nullptr, &r);
       }, true},
      {"RemoteTargetConnect", [&] {
         vornapi::RemoteTargetConnectReply r;
         return public_->RemoteTargetConnect(nullptr, nullptr, &r);
       }, false},
      {"RemoteTargetDisconnect", [&] {
         vornapi::RemoteTargetDisconnectReply r;
         return public_->RemoteTargetDisconnect(nullptr, nullptr, &r);
       }, false},
      {"RemoteTargetList", [&] { return public_->RemoteTargetList(nullptr, nullptr, &remotes); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rpc);
    const grpc::Status status = row.call();
    if (row.supported) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(status.error_message(), "Feature not supported for Windows");
      EXPECT_EQ(status.error_details(), "");
    }
  }
  // A ByteSizeLong of zero means no field of the list reply was set.
  EXPECT_EQ(targets.ByteSizeLong(), 0u);
  EXPECT_EQ(remotes.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace vorna
