/*
 * Installs and uninstalls the service entry with the service control manager, and writes a failed
 * manager call to the event log. Every manager handle is held in an ScHandle, so it is closed on
 * every return. Install reports through the log, while uninstall prints its outcome to standard
 * output.
 */
#include "vornaserver/host/service_registration.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// A return of 0 from module_file_name is taken as failure; the path then becomes the service's
// image path.
constexpr os::DWord kModulePathChars = 260;

// The manager's handles, closed once on every path out.
class ScHandle {
 public:
  explicit ScHandle(os::Handle handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != os::kNullHandle) os::services().close_service_handle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  os::Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != os::kNullHandle; }

 private:
  os::Handle handle_;
};

}  // namespace

bool InstallService() {
  auto& scm = os::services();
  char16_t path[kModulePathChars];
  if (scm.module_file_name(path, kModulePathChars) == 0) {
    spdlog::error("Cannot install service: {}", os::get_last_error());
    return false;
  }
  ScHandle manager(scm.open_sc_manager(os::service::kManagerAllAccess));
  if (!manager) {
    spdlog::error("OpenSCManager failed: {}", os::get_last_error());
    return false;
  }
  os::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = kServiceName;
  config.service_type = os::service::kWin32OwnProcess;
  // Demand start: the service runs only when it is started, not at boot.
  config.start_type = os::service::kDemandStart;
  config.error_control = os::service::kErrorNormal;
  config.image_path = path;
  // The handle is only closed again; creating the service is the success.
  ScHandle service(scm.create_service(manager.get(), config, os::service::kServiceAllAccess));
  if (!service) {
    spdlog::error("CreateService failed: {}", os::get_last_error());
    return false;
  }
  spdlog::info("Service installed successfully");
  return true;
}

bool UninstallService() {
  auto& scm = os::services();
  ScHandle manager(scm.open_sc_manager(os::service::kManagerAllAccess));
  if (!manager) {
    std::printf("OpenSCManager failed (%d)\n", static_cast<int>(os::get_last_error()));
    std::fflush(stdout);
    return false;
  }
  // Delete access is all that delete_service needs here.
  ScHandle service(scm.open_service(manager.get(), kServiceName, os::service::kDelete));
  if (!service) {
    std::printf("OpenService failed (%d)\n", static_cast<int>(os::get_last_error()));
    std::fflush(stdout);
    return false;
  }
  const bool deleted = scm.delete_service(service.get());
  if (deleted) {
    std::printf("Service deleted successfully\n");
  } else {
    std::printf("DeleteService failed (%d)\n", static_cast<int>(os::get_last_error()));
  }
  std::fflush(stdout);
  return deleted;
}

void ReportEventLogError(std::u16string_view function) {
  // Taken first: registering the source may change the thread's last error.
  const auto error = static_cast<int>(os::get_last_error());
  auto& scm = os::services();
  const os::Handle source = scm.register_event_source(kServiceName);
  // Without an event source the error goes unreported.
  if (source == os::kNullHandle) return;
  os::WString text = os::to_wide(fmt::format("{} failed with {}", os::to_utf8(function), error));
  // The text is cut to one character less than kEventLogTextChars.
  if (text.size() > kEventLogTextChars - 1) text.resize(kEventLogTextChars - 1);
  // The event carries two strings: the service name, then the message.
  scm.report_event(source, os::event_log::kErrorType, 0, kEventLogErrorId,
                   {os::WString(kServiceName), text});
  scm.deregister_event_source(source);
}

}  // namespace vorna
