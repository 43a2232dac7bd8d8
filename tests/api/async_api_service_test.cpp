// The change stream as a client sees it, on an in-process server on
// loopback: notices pushed once a second to every listener, one write at a
// time, cancellation, and the service's start and stop.
#include "vornaserver/api/vorna_async_api_service.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/change_stream_client.h"
#include "vornaserver/api/resource_update_reactor.h"

namespace vorna {

class ResourceUpdateReactorTestAccess {
 public:
  static bool writing(ResourceUpdateReactor& reactor) {
    std::lock_guard<std::mutex> lock(reactor.mutex_);
    return reactor.writing_;
  }
  static size_t queued(ResourceUpdateReactor& reactor) {
    std::lock_guard<std::mutex> lock(reactor.mutex_);
    return reactor.queue_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using test::ChangeStreamClient;
using Access = ResourceUpdateReactorTestAccess;

// Generous: these bound a wait, they never measure one.
constexpr auto kWait = 10s;

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AsyncApiServiceTest : public ::testing::Test {
 protected:
  // Serves `service_` on a port the kernel picks.
  void Serve() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ && port != 0);
    stub_ = vornapi::VornaAsyncAPI::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    service_.reset();
  }
  bool listeners_are(size_t count) {
    return eventually([&] { return notifier_->ListenerCount() == count; });
  }

  std::shared_ptr<ResourceUpdateNotifier> notifier_ = std::make_shared<ResourceUpdateNotifier>();
  std::unique_ptr<VornaAsyncAPIService> service_ =
      std::make_unique<VornaAsyncAPIService>(notifier_, nullptr);
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<vornapi::VornaAsyncAPI::Stub> stub_;
};

std::set<int> kinds_in(const ChangeStreamClient::Notices& notices) {
  std::set<int> kinds;
  for (const auto& notice : notices) kinds.insert(notice.begin(), notice.end());
  return kinds;
}

bool ascending_and_not_empty(const ChangeStreamClient::Notices& notices) {
  for (const auto& notice : notices) {
    if (notice.empty() || !std::is_sorted(notice.begin(), notice.end()) ||
        std::adjacent_find(notice.begin(), notice.end()) != notice.end()) {
      return false;
    }
  }
  return true;
}

TEST_F(AsyncApiServiceTest, EveryListenerHearsOfTheMarkedKindsFromTheNotifierThread) {
  ASSERT_EQ(service_->Initialize(), 0);
  Serve();
  ChangeStreamClient first(*stub_), second(*stub_);
  ASSERT_TRUE(listeners_are(2));

  // Nothing marked: a push comes and goes and the streams stay open and empty.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(first.wait_for_notices(1, 1ms).empty());
  EXPECT_FALSE(first.wait_done(1ms).has_value());

  notifier_->NotifyChange({vornapi::VORNA_VD});
  notifier_->NotifyChange({vornapi::VORNA_PD, vornapi::VORNA_VD});
  notifier_->NotifyChange({vornapi::VORNA_CC});
  const std::set<int> marked = {vornapi::VORNA_PD, vornapi::VORNA_VD, vornapi::VORNA_CC};
  for (ChangeStreamClient* client : {&first, &second}) {
    ASSERT_TRUE(eventually([&] { return kinds_in(client->wait_for_notices(1, 100ms)) == marked; }));
    EXPECT_TRUE(ascending_and_not_empty(client->wait_for_notices(1, 1ms)));
  }
}

TEST_F(AsyncApiServiceTest, RapidPushesReachTheClientOneWriteAtATimeWithTheLatestKindLast) {
  ASSERT_EQ(service_->Initialize(), 0);
  Serve();
  ChangeStreamClient client(*stub_);
  ASSERT_TRUE(listeners_are(1));

  // Far faster than once a second, so that notices pile up behind the write
  // in flight: a second write started meanwhile would break the call.
  const vornapi::ResourceType kinds[] = {vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD,
                                         vornapi::VORNA_CC};
  constexpr int kPushes = 5000;
  for (int i = 0; i < kPushes; ++i) {
    notifier_->NotifyChange({kinds[i % 4]});
    ResourceNotifier(*notifier_);
  }
  // The client may already hold a notice of the last kind from the middle of
  // the run while the rest still drains: wait for every kind as well.
  const int last = kinds[(kPushes - 1) % 4];
  const std::set<int> every_kind = {kinds[0], kinds[1], kinds[2], kinds[3]};
  ASSERT_TRUE(eventually([&] {
    const auto notices = client.wait_for_notices(1, 100ms);
    return !notices.empty() && notices.back() == std::vector<int>{last} && kinds_in(notices) == every_kind;
  }));
  const auto notices = client.wait_for_notices(1, 1ms);
  EXPECT_LE(notices.size(), static_cast<size_t>(kPushes));
  EXPECT_TRUE(ascending_and_not_empty(notices));
  EXPECT_FALSE(client.wait_done(1ms).has_value());
}

TEST_F(AsyncApiServiceTest, ACancelledCallEndsCancelledAndLeavesTheNotifier) {
  ASSERT_EQ(service_->Initialize(), 0);
  Serve();
  ChangeStreamClient leaving(*stub_), staying(*stub_);
  ASSERT_TRUE(listeners_are(2));

  leaving.Cancel();
  const auto status = leaving.wait_done(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(listeners_are(1));

  // Later pushes reach the one still listening and skip the one gone.
  notifier_->NotifyChange({vornapi::VORNA_DG});
  ResourceNotifier(*notifier_);
  EXPECT_EQ(staying.wait_for_notices(1, kWait), ChangeStreamClient::Notices{{vornapi::VORNA_DG}});
  EXPECT_TRUE(leaving.wait_for_notices(1, 1ms).empty());
}

TEST_F(AsyncApiServiceTest, AListenerOutsideTheRunningServiceIsToldTheServiceIsClosing) {
  struct Case {
    const char* name;
    std::function<void(VornaAsyncAPIService&)> bring;
  };
  const Case cases[] = {
      {"before Initialize", [](VornaAsyncAPIService&) {}},
      {"after Shutdown",
       [](VornaAsyncAPIService& service) {
         ASSERT_EQ(service.Initialize(), 0);
         service.Shutdown();
         service.Shutdown();  // a second one does nothing
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    service_ = std::make_unique<VornaAsyncAPIService>(notifier_, nullptr);
    c.bring(*service_);
    Serve();
    notifier_->NotifyChange({vornapi::VORNA_PD});
    ChangeStreamClient client(*stub_);
    const auto status = client.wait_done(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status->error_message(), "service is closing");
    ResourceNotifier(*notifier_);
    EXPECT_TRUE(client.wait_for_notices(1, 1ms).empty());
    EXPECT_EQ(notifier_->ListenerCount(), 0u);
  }
}

TEST_F(AsyncApiServiceTest, DestroyedWhileItsThreadRunsItShutsDownFirst) {
  ASSERT_EQ(service_->Initialize(), 0);
  service_.reset();  // no Shutdown: ending the process here would be the fault
  SUCCEED();
}

TEST(AsyncApiServiceDeathTest, ASecondInitializeIsABugcheckThatEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process exits with 999; this host keeps the low 8 bits of an exit status.
  EXPECT_EXIT(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_mt("bugcheck"));
        VornaAsyncAPIService service(std::make_shared<ResourceUpdateNotifier>(), nullptr);
        service.Initialize();
        service.Initialize();
      },
      testing::ExitedWithCode(999 & 0xFF),
      "BUGCHECK FAILED: VornaAsyncAPIService::Initialize : 16");
}

// Without a call behind it the reactor's writes never complete, so the test
// completes them: it shows what waits while one write is in flight.
TEST(ResourceUpdateReactor, OneWriteInFlightTheRestQueuedAndNothingAfterAFailedWrite) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  auto* reactor = new ResourceUpdateReactor(nullptr);
  reactor->SetNotifier(notifier);
  ASSERT_EQ(notifier->ListenerCount(), 1u);
  auto push = [&](vornapi::ResourceType kind) {
    notifier->NotifyChange({kind});
    ResourceNotifier(*notifier);
  };

  push(vornapi::VORNA_PD);
  EXPECT_TRUE(Access::writing(*reactor));
  push(vornapi::VORNA_DG);
  push(vornapi::VORNA_VD);
  push(vornapi::VORNA_DG);  // takes the kind out of the older waiting notice
  EXPECT_EQ(Access::queued(*reactor), 3u);  // [PD] in flight, [VD], [DG] waiting

  reactor->OnWriteDone(true);  // the next one goes out at once
  EXPECT_TRUE(Access::writing(*reactor));
  EXPECT_EQ(Access::queued(*reactor), 2u);

  reactor->OnWriteDone(false);  // the client is gone
  EXPECT_FALSE(Access::writing(*reactor));
  push(vornapi::VORNA_CC);
  EXPECT_EQ(Access::queued(*reactor), 2u);
  reactor->OnCancel();  // already finished: not finished again

  reactor->OnDone();  // leaves the notifier and deletes itself
  EXPECT_EQ(notifier->ListenerCount(), 0u);
  push(vornapi::VORNA_PD);
}

}  // namespace
}  // namespace vorna
