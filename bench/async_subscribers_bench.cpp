// The change stream under many subscribers: 1000 clients listen on loopback,
// one resource changes, and the time until the last of them has the notice
// is measured (it includes the wait for the notifier's next push, up to a
// second). The server runs in a process of its own, started from this same
// executable with "--serve", so that its resident memory can be read before
// and after the subscribers attach: the growth divided by their number is
// the server's memory per subscriber.
//
// Two shapes: every subscriber on a connection of its own (as separate
// clients are), and all of them sharing one connection (the call alone).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornaserver/api/proto/vornaapi_async_service.grpc.pb.h"
#include "vornaserver/api/vorna_async_api_service.h"
#include "vornaserver/notify/resource_update_notifier.h"

extern char** environ;

namespace vorna {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server side: serves the change stream and takes one-letter commands
// on standard input ('c' marks a change, 'n' answers the listener count, end
// of input stops it); its port goes out first on standard output.
int Serve() {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  auto service = std::make_unique<VornaAsyncAPIService>(notifier, nullptr);
  service->Initialize();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (int command; (command = std::getchar()) != EOF;) {
    if (command == 'c') notifier->NotifyChange({vornapi::VORNA_PD});
    if (command == 'n') {
      std::printf("%zu\n", notifier->ListenerCount());
      std::fflush(stdout);
    }
  }
  server->Shutdown(std::chrono::system_clock::now());
  service->Shutdown();
  return 0;
}

// The server process seen from the benchmark.
class ServerProcess {
 public:
  ServerProcess() {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char self[] = "/proc/self/exe";
    char serve[] = "--serve";
    char* argv[] = {self, serve, nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands_ = ::fdopen(to_child[1], "w");
    answers_ = ::fdopen(from_child[0], "r");
    port_ = ReadNumber();
  }
  ~ServerProcess() {
    if (commands_ != nullptr) std::fclose(commands_);
    if (answers_ != nullptr) std::fclose(answers_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  void Change() { Send('c'); }
  long Listeners() {
    Send('n');
    return ReadNumber();
  }
  // Resident memory in KiB.
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  void Send(char command) {
    std::fputc(command, commands_);
    std::fflush(commands_);
  }
  long ReadNumber() {
    long value = -1;
    if (answers_ == nullptr || std::fscanf(answers_, "%ld", &value) != 1) return -1;
    return value;
  }

  pid_t pid_ = -1;
  std::FILE* commands_ = nullptr;
  std::FILE* answers_ = nullptr;
  int port_ = -1;
};

// What all subscribers have heard: how many notices, and when the first and
// the latest of them arrived.
struct Arrivals {
  std::atomic<long> count{0};
  std::atomic<Clock::rep> first{0};
  std::atomic<Clock::rep> last{0};

  void Reset() {
    count = 0;
    first = 0;
    last = 0;
  }
  void Record() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep none = 0;
    first.compare_exchange_strong(none, now);
    Clock::rep seen = last.load();
    while (seen < now && !last.compare_exchange_weak(seen, now)) {
    }
    ++count;
  }
};

class Subscriber : public grpc::ClientReadReactor<vornapi::ResourceChangeInfo> {
 public:
  Subscriber(vornapi::VornaAsyncAPI::Stub& stub, Arrivals& arrivals) : arrivals_(arrivals) {
    stub.async()->ListenResourceChange(&context_, &request_, this);
    StartRead(&notice_);
    StartCall();
  }
  ~Subscriber() override {
    context_.TryCancel();
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    arrivals_.Record();
    StartRead(&notice_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

 private:
  Arrivals& arrivals_;
  grpc::ClientContext context_;
  vornapi::Void request_;
  vornapi::ResourceChangeInfo notice_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double Millis(Clock::rep from, Clock::rep to) {
  return std::chrono::duration<double, std::milli>(Clock::duration(to - from)).count();
}

// range(0): subscribers; range(1): connections they are spread over.
void BM_OneChangeReachesEverySubscriber(benchmark::State& state) {
  const long subscribers = state.range(0);
  const long connections = state.range(1);
  ServerProcess server;
  if (server.port() <= 0) {
    state.SkipWithError("the server process did not start");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::unique_ptr<vornapi::VornaAsyncAPI::Stub>> stubs;
  for (long i = 0; i < connections; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
      state.SkipWithError("no connection");
      return;
    }
    stubs.push_back(vornapi::VornaAsyncAPI::NewStub(channel));
  }
  // Settled with the connections open and before any call: the baseline.
  std::this_thread::sleep_for(300ms);
  const long rss_before = server.RssKib();

  Arrivals arrivals;
  std::vector<std::unique_ptr<Subscriber>> listening;
  for (long i = 0; i < subscribers; ++i) {
    listening.push_back(std::make_unique<Subscriber>(*stubs[i % connections], arrivals));
  }
  if (!WaitFor([&] { return server.Listeners() == subscribers; }, 60s)) {
    state.SkipWithError("not every subscriber was attached");
    return;
  }
  std::this_thread::sleep_for(300ms);
  const long rss_after = server.RssKib();

  double worst_ms = 0, worst_fanout_ms = 0;
  for (auto _ : state) {
    arrivals.Reset();
    const Clock::rep changed = Clock::now().time_since_epoch().count();
    server.Change();
    if (!WaitFor([&] { return arrivals.count.load() >= subscribers; }, 30s)) {
      state.SkipWithError("a subscriber never heard of the change");
      break;
    }
    const double all_ms = Millis(changed, arrivals.last.load());
    worst_ms = std::max(worst_ms, all_ms);
    worst_fanout_ms = std::max(worst_fanout_ms, Millis(arrivals.first.load(), arrivals.last.load()));
    state.SetIterationTime(all_ms / 1000.0);
  }
  state.counters["worst_all_ms"] = worst_ms;
  state.counters["worst_fanout_ms"] = worst_fanout_ms;
  state.counters["rss_per_sub_KiB"] =
      static_cast<double>(rss_after - rss_before) / static_cast<double>(subscribers);
  listening.clear();
}

BENCHMARK(BM_OneChangeReachesEverySubscriber)
    ->ArgNames({"subscribers", "connections"})
    ->Args({1000, 1000})
    ->Args({1000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorna

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return vorna::Serve();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
