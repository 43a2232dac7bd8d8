// The service control manager and the event log, as the server calls them:
// registering the service, the dispatcher that runs it, the status it
// reports, the controls it receives, and error entries in the event log.
#pragma once

#include <functional>
#include <vector>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

using Word = std::uint16_t;

// SERVICE_STATUS: the block a service reports to the manager.
struct ServiceStatus {
  DWord service_type = 0;
  DWord current_state = 0;
  DWord controls_accepted = 0;
  DWord win32_exit_code = 0;
  DWord service_specific_exit_code = 0;
  DWord check_point = 0;
  DWord wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

namespace service {
// Service states.
inline constexpr DWord kStopped = 1;
inline constexpr DWord kStartPending = 2;
inline constexpr DWord kStopPending = 3;
inline constexpr DWord kRunning = 4;
// Controls a handler receives.
inline constexpr DWord kControlStop = 1;
inline constexpr DWord kControlInterrogate = 4;
inline constexpr DWord kControlDeviceEvent = 11;
inline constexpr DWord kControlPowerEvent = 13;
inline constexpr DWord kControlPreshutdown = 15;
// Controls a service accepts.
inline constexpr DWord kAcceptStop = 0x1;
inline constexpr DWord kAcceptPowerEvent = 0x40;
inline constexpr DWord kAcceptPreshutdown = 0x100;
// Registration.
inline constexpr DWord kWin32OwnProcess = 0x10;
inline constexpr DWord kDemandStart = 3;
inline constexpr DWord kErrorNormal = 1;
// Access rights.
inline constexpr DWord kManagerAllAccess = 0xF003F;
inline constexpr DWord kServiceAllAccess = 0xF01FF;
inline constexpr DWord kDelete = 0x10000;
}  // namespace service

namespace event_log {
inline constexpr Word kErrorType = 0x0001;
}  // namespace event_log

// What CreateServiceW is given (the fields the server sets; no load-order
// group, tag, dependencies, account or password).
struct ServiceConfig {
  WString name;
  WString display_name;
  DWord service_type = 0;
  DWord start_type = 0;
  DWord error_control = 0;
  WString image_path;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// A service's main function (argument count and vector of its start).
using ServiceMainFunction = std::function<void(DWord argc, char16_t** argv)>;
// An extended control handler: control, event type, event data; answers a
// Windows error (NO_ERROR for a control handled). The context is captured.
using ServiceHandlerFunction =
    std::function<DWord(DWord control, DWord event_type, const void* event_data)>;

struct ServiceTableEntry {
  WString name;
  ServiceMainFunction main;
};

// Every call answers as the host does: a null handle or false on failure,
// the reason in the calling thread's last error.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // GetModuleFileNameW for the running executable: the length copied, 0 on
  // failure; a path that does not fit is cut to `size` - 1 characters and
  // the result is `size` with error 122.
  virtual DWord module_file_name(char16_t* buffer, DWord size) = 0;

  // OpenSCManagerW on the local machine's active database.
  virtual Handle open_sc_manager(DWord access) = 0;
  virtual Handle create_service(Handle manager, const ServiceConfig& config, DWord access) = 0;
  virtual Handle open_service(Handle manager, WStringView name, DWord access) = 0;
  virtual bool delete_service(Handle service) = 0;
  // ChangeServiceConfig2W with SERVICE_CONFIG_PRESHUTDOWN_INFO.
  virtual bool set_preshutdown_timeout(Handle service, DWord timeout_ms) = 0;
  virtual bool close_service_handle(Handle handle) = 0;

  // StartServiceCtrlDispatcherW: blocks until the process's service has
  // stopped; fails with 1063 when the process was not started by the manager.
  virtual bool start_service_ctrl_dispatcher(const std::vector<ServiceTableEntry>& table) = 0;
  // RegisterServiceCtrlHandlerExW: the status handle, null on failure.
  virtual Handle register_service_ctrl_handler(WStringView name, ServiceHandlerFunction handler) = 0;
  virtual bool set_service_status(Handle status_handle, const ServiceStatus& status) = 0;

  // RegisterEventSourceW / ReportEventW (no user, no raw data) / DeregisterEventSource.
  virtual Handle register_event_source(WStringView source) = 0;
  virtual bool report_event(Handle source, Word type, Word category, DWord event_id,
                            const std::vector<WString>& strings) = 0;
  virtual bool deregister_event_source(Handle source) = 0;
};

}  // namespace vorna::os
