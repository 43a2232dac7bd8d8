#include "vornaserver/host/server_run_body.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "vornaserver/api/vorna_async_api_service.h"
#include "vornaserver/api/vorna_private_api_service.h"
#include "vornaserver/api/vorna_public_service.h"
#include "vornaserver/base/process_state.h"
#include "vornaserver/base/shutdown_cleaner.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/drives/release_unused_drives.h"
#include "vornaserver/gpu/nvme_qps.h"
#include "vornaserver/host/command_line.h"
#include "vornaserver/host/service_event_sink.h"
#include "vornaserver/notify/resource_update_notifier.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {
namespace {

// The service manager's exit codes for a failed start: the driver's device
// does not exist (ERROR_DEV_NOT_EXIST), or a resource is unusable.
constexpr os::DWord kExitNoDriver = 55;
constexpr os::DWord kExitStartFailed = os::err::kInvalidHandle;

// Requests still running when a stop shuts the API down get this long to
// finish before they are cancelled.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// The service core is sized for at most this many CPUs; a failed count
// (negative) reads as huge and is capped too.
int capped_cpu_count(int reported) {
  return static_cast<std::uint32_t>(reported) > static_cast<std::uint32_t>(kMaxServiceCpus)
             ? kMaxServiceCpus
             : reported;
}

// The run body's holders free what they hold through these. The service
// object is held uniquely while it is built, then shared; an API service's
// destruction drops its weak reference to the service object; the
// asynchronous service must have been shut down (its notifier thread joined).
void DeleteVornaService(VornaService* service) { delete service; }
void DeleteVornaPublicService(VornaPublicService* service) { delete service; }
void DeleteVornaPrivateAPIService(VornaPrivateAPIService* service) { delete service; }
void DeleteVornaAsyncAPIService(VornaAsyncAPIService* service) { delete service; }

template <class T>
using Held = std::unique_ptr<T, void (*)(T*)>;

}  // namespace

ServerRunBody::ServerRunBody() = default;
ServerRunBody::~ServerRunBody() = default;

int ServerRunBody::RunServer(ServiceStatusReporter& status, DeviceEventHandler& device_events) {
  // Declared before the cleaner, whose callbacks release them: the cleaner
  // goes first on every way out.
  VornaHandlePtr handle;
  std::shared_ptr<VornaConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<VornaService> service;
  Held<VornaPublicService> public_service{nullptr, DeleteVornaPublicService};
  Held<VornaPrivateAPIService> private_service{nullptr, DeleteVornaPrivateAPIService};
  Held<VornaAsyncAPIService> async_service{nullptr, DeleteVornaAsyncAPIService};
  std::thread device_event_thread;
  auto cleaner = std::make_unique<ShutdownCleaner>();
  const bool in_console = !status.has_status_handle();

  auto fail = [&](os::DWord exit_code, int result) {
    cleaner->Run();
    status.ReportServiceStatus(kServiceStopped, exit_code, 0);
    return result;
  };

  fill_nvme_qps_unset();

  handle = open_kernel_interface();
  if (!handle) {
    spdlog::error("Failed to open vorna kernel interface");
    return fail(kExitNoDriver, -os::kENODEV);
  }
  cleaner->Add([&] {
    handle.reset();
    spdlog::debug("Kernel driver handle released");
  });

  spdlog::info("Vorna Server starting v{}... (PID: {})", server_version, ::getpid());
  if (std::string version; ioctl_get_version(handle, version) == 0) {
    spdlog::info("vorna kernel driver version: {}", version);
  }

  config = VornaConfig::GetInstance();
  if (!config) {
    spdlog::error("Failed to initialize vorna config");
    return fail(kExitStartFailed, -os::kEBADF);
  }

  const int cpus = ioctl_get_cpu_nr(handle);
  spdlog::info("System have {} cpus", cpus);

  notifier = ResourceUpdateNotifier::GetInstance();

  service = Held<VornaService>(new VornaService(handle, config, notifier, capped_cpu_count(cpus)),
                               DeleteVornaService);
  {
    std::lock_guard lock(mutex_);
    current_service_ = service;
  }
  device_events.set_sink(std::make_shared<ServiceEventSink>(service));
  auto unpublish_service = [this, &service, &device_events] {
    device_events.set_sink(nullptr);
    {
      std::lock_guard lock(mutex_);
      current_service_.reset();
    }
    if (service) spdlog::debug("Service object released");
    service.reset();
  };
  cleaner->Add(unpublish_service);

  public_service.reset(new VornaPublicService(service));
  private_service.reset(new VornaPrivateAPIService(service));
  async_service.reset(new VornaAsyncAPIService(notifier, service));
  async_service->Initialize();
  // Runs after the API server is gone, so no call reaches it once shut down.
  cleaner->Add([&] {
    async_service->Shutdown();
    async_service.reset();
    spdlog::debug("Asynchronous API service deleted");
  });

  if (in_console) {
    device_event_thread = std::thread([&device_events, native = native_handle(handle)] {
      device_events.DeviceEventWindowThread(native);
    });
  }
  // A failed activation leaves the server running: requests then say why.
  service->Activate(false);
  cleaner->Add([&, unpublish_service] {
    service->Stop();
    spdlog::debug("Service object stopped");
    // Unpublished before our reference goes, so that no control handler can
    // reach an object on its way out.
    unpublish_service();
  });
  // Normally ended before the tear-down; this covers a failed start-up. Added
  // after the stop, so it runs before it: no device event may reach a
  // service that is being stopped.
  cleaner->Add([&] {
    if (!device_event_thread.joinable()) return;
    device_events.end_window_thread();
    device_event_thread.join();
    spdlog::debug("Device event window ended");
  });

  if (!in_console) {
    if (!device_events.RegisterDeviceNotifications(native_handle(handle), status.status_handle(),
                                                   os::broadcast::kNotifyServiceHandle)) {
      spdlog::error("Failed to register device interface notify: {}", os::get_last_error());
      return fail(kExitStartFailed, -os::kEINVAL);
    }
    cleaner->Add([&] {
      device_events.unregister_notifications();
      spdlog::debug("Device notifications unregistered");
    });
  }

  ReleaseUnusedDrives();

  const std::string address = api_address(api_port.load());
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // A port that another process holds must fail the start, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(public_service.get());
  builder.RegisterService(private_service.get());
  builder.RegisterService(async_service.get());
  std::unique_ptr<grpc::Server> built = builder.BuildAndStart();
  if (!built || bound_port == 0) {
    spdlog::error("Failed to start the API server on {}", address);
    return fail(kExitStartFailed, -os::kEIO);
  }
  grpc::Server* server = built.get();
  bool stop_arrived = false;
  {
    std::lock_guard lock(mutex_);
    current_server_ = std::move(built);
    stop_arrived = stop_requested_;
  }
  cleaner->Add([this] {
    std::unique_ptr<grpc::Server> gone;
    {
      std::lock_guard lock(mutex_);
      gone = std::move(current_server_);
    }
    // Not shut down yet when the stop came before the server existed: open
    // change streams get the same grace instead of holding the deletion.
    if (gone) gone->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    gone.reset();
    spdlog::debug("API server deleted");
  });

  spdlog::info("Server listening on {}", address);

  if (service_state == kServiceStartPending && !stop_arrived) {
    status.ReportServiceStatus(kServiceRunning, 0, 0);
    server->Wait();
  }

  if (device_event_thread.joinable()) {
    device_events.end_window_thread();
    device_event_thread.join();
  }

  spdlog::info("Shutting down...");
  cleaner->Run();
  cleaner.reset();
  status.ReportServiceStatus(kServiceStopped, 0, 0);
  return 0;
}

bool ServerRunBody::prepare_shutdown() {
  std::shared_ptr<VornaService> service;
  {
    std::lock_guard lock(mutex_);
    service = current_service_;
  }
  return service == nullptr || service->PrepareShutdown();
}

void ServerRunBody::ShutdownServer() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  if (current_server_) current_server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
}

}  // namespace vorna
