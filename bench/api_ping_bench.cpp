// Unary latency of Ping over loopback: the public service in front of the
// service object (handler frame, weak reference, request method) beside a
// bare service that answers the same rpc itself, with 1 and 8 clients of
// their own connection each. Reports the mean per call and, per client
// thread, the median and 99th percentile (averaged over the threads).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vornaserver/api/vorna_public_service.h"
#include "vornaserver/core/service_constants.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

// Answers Ping inside the handler itself, with no service object behind it. The reply's seed is
// the request's seed XOR kPingConstant, so the client loop can run unchanged against both servers.
class BarePing final : public vornapi::VornaAPIPublic::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const vornapi::PingRequest* request,
                    vornapi::PingReply* reply) override {
    reply->set_seed(request->seed() ^ kPingConstant);
    return grpc::Status::OK;
  }
};

// The service member is declared before the server, so the server is destroyed first and stops
// serving before the service it dispatches to is freed.
struct LoopbackServer {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::string address;

  explicit LoopbackServer(std::unique_ptr<grpc::Service> served) : service(std::move(served)) {
    grpc::ServerBuilder builder;
    // BuildAndStart fills this in with the port the kernel picked for the ":0" listener.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);
  }
};

// The simulated machine stands behind the seams the service object's
// construction touches (the LED manager); it lives as long as the process.
struct Servers {
  std::filesystem::path root;
  std::unique_ptr<sim::SimMachine> machine;
  std::shared_ptr<VornaService> service;
  std::unique_ptr<LoopbackServer> vorna;
  std::unique_ptr<LoopbackServer> bare;

  Servers() {
    // Each process gets its own folder, keyed by pid, so runs at the same time do not share the
    // simulated machine's files.
    root =
        std::filesystem::temp_directory_path() / ("vorna-ping-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    std::string error;
    machine = sim::SimMachine::create(sim::MachineDescription::embedded_default(),
                                      sim::SimOptions{root, false}, &error);
    // The machine is installed before VornaService is constructed, because that construction goes
    // through the machine's seams.
    machine->install();
    service = std::make_shared<VornaService>(nullptr, std::make_shared<VornaConfig>(),
                                             std::make_shared<ResourceUpdateNotifier>(), 8);
    vorna = std::make_unique<LoopbackServer>(std::make_unique<VornaPublicService>(service));
    bare = std::make_unique<LoopbackServer>(std::make_unique<BarePing>());
  }
  // Teardown runs in reverse of setup. Both servers stop, then the service object is released,
  // then the machine, and only then is its folder removed.
  ~Servers() {
    vorna.reset();
    bare.reset();
    service.reset();
    machine.reset();
    std::filesystem::remove_all(root);
  }
};

// A function-local static is built on the first benchmark's first call, outside any timing loop.
// Both benchmarks and all their threads share it, and it is destroyed at exit.
Servers& servers() {
  static Servers instance;
  return instance;
}

// The caller must sort the samples first. The index is fraction × (n−1), truncated. With 100
// samples, 0.99 gives index 98 and 0.50 gives index 49. An empty vector yields 0.
double percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void ping(benchmark::State& state, const std::string& address) {
  // A connection of its own per client thread.
  grpc::ChannelArguments arguments;
  // Without a local subchannel pool, channels to the same address share one connection across
  // threads.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
  const auto stub = vornapi::VornaAPIPublic::NewStub(channel);
  // Connecting happens before the timed loop, so connection setup is not counted as call latency.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> micros;
  // Reserving 65536 slots keeps reallocation out of the loop for runs of up to that many calls.
  micros.reserve(1 << 16);
  vornapi::PingRequest request;
  vornapi::PingReply reply;
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    request.set_seed(static_cast<std::uint32_t>(micros.size()));
    // Only the rpc itself is timed, not building the context or the request.
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->Ping(&context, request, &reply);
    const auto end = std::chrono::steady_clock::now();
    if (!status.ok()) {
      // After SkipWithError the benchmark library requires the loop to be left.
      state.SkipWithError(status.error_message().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // percentile reads by index, so it needs the samples in ascending order.
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] =
      benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
  // kIsRate divides the call count by elapsed time.
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_PingVornaService(benchmark::State& state) { ping(state, servers().vorna->address); }
void BM_PingBareService(benchmark::State& state) { ping(state, servers().bare->address); }

BENCHMARK(BM_PingVornaService)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// Real time is used because the threads spend the calls blocked on the network rather than on the
// CPU.
BENCHMARK(BM_PingBareService)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorna
